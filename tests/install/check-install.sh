#!/bin/sh
# Installs a build with a prefix other than its configure one, staged in a
# DESTDIR and then moved to that prefix (as a package manager unpacks), all
# inside OUT; never into the sandbox root or the system. Then runs the
# installed tool on its RUNPATH alone, and builds the example consumer
# against the installed tree with pkg-config and with find_package (also as
# on an appliance, whose core library is its own). The consumers run against
# the build's sandbox root. Usage: check-install.sh BUILD SOURCE OUT
set -eu
build=$1 source=$2 out=$3
fail() { echo "$*"; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
rm -rf "$out"
mkdir -p "$out"
stage=$out/stage prefix=$out/prefix
[ "$prefix" != "$(cache CMAKE_INSTALL_PREFIX)" ] || fail "the prefix must differ from the configure one"
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$out/install.log"
libdir=$prefix/$(cache CMAKE_INSTALL_LIBDIR)
lib=$stage$libdir
for f in libvexoautoblock.so.5 libvexoautoblock.so libvexocore.so.1 pkgconfig/vexoautoblock.pc \
         cmake/vexoautoblock/vexoautoblockConfig.cmake cmake/vexoautoblock/vexoautoblockConfigVersion.cmake \
         cmake/vexoautoblock/vexocoreTargets.cmake; do
  [ -e "$lib/$f" ] || fail "missing $lib/$f"
done
[ -e "$stage$prefix/include/vexoautoblock.h" ] || fail "missing header"

# The SONAME chain: the link a linker finds, the SONAME name, the real file.
[ "$(readlink "$lib/libvexoautoblock.so")" = libvexoautoblock.so.5 ] || fail "bad libvexoautoblock.so link"
[ -f "$lib/$(readlink "$lib/libvexoautoblock.so.5")" ] || fail "bad libvexoautoblock.so.5 link"
readelf -d "$lib/libvexoautoblock.so.5" | grep -q 'SONAME.*\[libvexoautoblock.so.5\]' || fail "bad SONAME"

# The .pc names the install's prefix.
grep -qx "prefix=$prefix" "$lib/pkgconfig/vexoautoblock.pc" || fail "bad .pc: $(head -1 "$lib/pkgconfig/vexoautoblock.pc")"

# The tool at the path the library runs, below the build's root; setuid root
# when installed by root. It, the library, the PAM module and the fleet
# daemon find the libraries through the install's library directory,
# absolute.
root=$(cache VEXO_ROOT)
tool=$stage$root/usr/vexo/bin/vexoautoblock
[ -x "$tool" ] || fail "missing $tool"
if [ "$(id -u)" = 0 ]; then
  [ "$(stat -c '%a %u %g' "$tool")" = "4755 0 0" ] || fail "tool is $(stat -c '%a %u %g' "$tool")"
fi
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p'; }
module=$stage$prefix/$(cache VEXO_PAM_MODULE_DIR)/pam_vexoautoblock.so
objects="$tool $lib/libvexoautoblock.so.5"
if [ -e "$build/lib/security/pam_vexoautoblock.so" ]; then
  [ -f "$module" ] || fail "missing $module"
  objects="$objects $module"
fi
syncd=$stage$prefix/$(cache CMAKE_INSTALL_SBINDIR)/vexoautoblock-syncd
if [ -e "$build/bin/vexoautoblock-syncd" ]; then
  [ -f "$syncd" ] || fail "missing $syncd"
  objects="$objects $syncd"
fi
for f in $objects; do
  [ "$(runpath "$f")" = "$libdir" ] || fail "RUNPATH of $f is [$(runpath "$f")], not [$libdir]"
done

# The fleet daemon finds the libraries the same way; its systemd unit starts
# it at the install's prefix.
syncd=$stage$prefix/$(cache CMAKE_INSTALL_SBINDIR)/vexoautoblock-syncd
[ -x "$syncd" ] || fail "missing $syncd"
[ "$(runpath "$syncd")" = "$libdir" ] || fail "RUNPATH of $syncd is [$(runpath "$syncd")], not [$libdir]"
unitdir=$(cache VEXO_SYSTEMD_UNIT_DIR)
case $unitdir in /*) ;; *) unitdir=$prefix/$unitdir ;; esac
grep -qx "ExecStart=$prefix/$(cache CMAKE_INSTALL_SBINDIR)/vexoautoblock-syncd" \
  "$stage$unitdir/vexoautoblock-syncd.service" || fail "the unit does not start the installed daemon"

# Unpacked at the prefix, the tool runs without help from the environment.
mv "$stage$prefix" "$prefix"
lib=$libdir
env -u LD_LIBRARY_PATH "$tool" --help >"$out/tool-help.txt" 2>&1 || fail "installed tool does not run: $(cat "$out/tool-help.txt")"
grep -q '^usage: vexoautoblock list' "$out/tool-help.txt" || fail "installed tool gave no usage"
env -u LD_LIBRARY_PATH ldd "$tool" | grep -q "libvexocore.so.1 => $lib/libvexocore.so.1" || fail "tool does not load the installed core library"

# pkg-config, the way a Makefile would use it
# shellcheck disable=SC2046
PKG_CONFIG_PATH=$lib/pkgconfig cc -std=c11 -Wall -Werror -o "$out/consumer-pc" "$source/examples/consumer.c" \
  $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs vexoautoblock) -Wl,-rpath,"$lib"

# find_package
cmake -S "$source/examples" -B "$out/cm" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$lib" >"$out/cmake.log"
cmake --build "$out/cm" >>"$out/cmake.log"

# find_package where the core library is the system's own: no stand-in
# targets installed, the library file found by name.
rm "$lib"/cmake/vexoautoblock/vexocoreTargets*.cmake
cmake -S "$source/examples" -B "$out/cm-core" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$lib" \
  >"$out/cmake-core.log"
cmake --build "$out/cm-core" >>"$out/cmake-core.log"

"$out/consumer-pc" 192.0.2.44 example
"$out/cm/consumer" 192.0.2.45
"$out/cm-core/consumer" 192.0.2.46
# A failing call, and the reason read from the error slot.
rc=0
"$out/consumer-pc" not-an-address 2>"$out/consumer-error.txt" || rc=$?
[ "$rc" = 2 ] || fail "consumer exit $rc on a bad address"
grep -q "error 0x1000 ERR_BAD_ADDRESS, autoblock_ip_to_present_format.cc:[0-9]" "$out/consumer-error.txt" ||
  fail "no error code read: $(cat "$out/consumer-error.txt")"
echo "install ok"
