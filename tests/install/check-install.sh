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
