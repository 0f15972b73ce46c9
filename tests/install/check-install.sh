#!/bin/sh
# Installs a build into a staging directory (DESTDIR) and builds the example
# consumer against it twice, with pkg-config and with find_package; both run
# against the build's sandbox root. Usage: check-install.sh BUILD SOURCE OUT
set -eu
build=$1 source=$2 out=$3
rm -rf "$out"
mkdir -p "$out"
stage=$out/stage prefix=/usr/local
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$out/install.log"
lib=$stage$prefix/lib
for f in libvexoautoblock.so.5 libvexoautoblock.so libvexocore.so.1 pkgconfig/vexoautoblock.pc \
         cmake/vexoautoblock/vexoautoblockConfig.cmake; do
  [ -e "$lib/$f" ] || { echo "missing $lib/$f"; exit 1; }
done
[ -e "$stage$prefix/include/vexoautoblock.h" ] || { echo "missing header"; exit 1; }

# The SONAME chain: the link a linker finds, the SONAME name, the real file.
[ "$(readlink "$lib/libvexoautoblock.so")" = libvexoautoblock.so.5 ] || { echo "bad libvexoautoblock.so link"; exit 1; }
[ -f "$lib/$(readlink "$lib/libvexoautoblock.so.5")" ] || { echo "bad libvexoautoblock.so.5 link"; exit 1; }
readelf -d "$lib/libvexoautoblock.so.5" | grep -q 'SONAME.*\[libvexoautoblock.so.5\]' || { echo "bad SONAME"; exit 1; }
[ -e "$lib/cmake/vexoautoblock/vexoautoblockConfigVersion.cmake" ] || { echo "missing package version file"; exit 1; }

# The PAM module, when this build has one.
if [ -e "$build/lib/security/pam_vexoautoblock.so" ]; then
  [ -f "$lib/security/pam_vexoautoblock.so" ] || { echo "missing $lib/security/pam_vexoautoblock.so"; exit 1; }
fi

# The tool at the path the library runs, below the build's root; setuid root
# when installed by root. Run as root it is no setuid program, so the
# installed libraries can be given through LD_LIBRARY_PATH.
root=$(sed -n 's/^VEXO_ROOT:PATH=//p' "$build/CMakeCache.txt")
tool=$stage$root/usr/vexo/bin/vexoautoblock
[ -x "$tool" ] || { echo "missing $tool"; exit 1; }
if [ "$(id -u)" = 0 ]; then
  [ "$(stat -c '%a %u %g' "$tool")" = "4755 0 0" ] || { echo "tool is $(stat -c '%a %u %g' "$tool")"; exit 1; }
fi
LD_LIBRARY_PATH=$lib "$tool" --help >"$out/tool-help.txt" || { echo "installed tool does not run"; exit 1; }
grep -q '^usage: vexoautoblock list' "$out/tool-help.txt" || { echo "installed tool gave no usage"; exit 1; }

# pkg-config, the way a Makefile would use it
export PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$out/consumer-pc" "$source/examples/consumer.c" \
  $(pkg-config --cflags --libs vexoautoblock) -Wl,-rpath,"$lib"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

# find_package
cmake -S "$source/examples" -B "$out/cm" -DCMAKE_PREFIX_PATH="$stage$prefix" \
  -DCMAKE_BUILD_RPATH="$lib" >"$out/cmake.log"
cmake --build "$out/cm" >>"$out/cmake.log"

"$out/consumer-pc" 192.0.2.44 example
"$out/cm/consumer" 192.0.2.45
echo "install ok"
