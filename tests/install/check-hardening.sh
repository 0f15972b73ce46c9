#!/bin/sh
# The setuid tool and the daemons pass hardening-check (control-flow
# protection aside: Debian 12's start files carry no CET property, so no
# program linked with them is marked), and cmake/Hardening.cmake keeps its
# protections against a builder's flags that undo them: the probe program,
# built with -fno-stack-protector, another _FORTIFY_SOURCE and
# -fcf-protection=none (and -Werror: a clash of definitions would stop it),
# is still protected, its objects marked IBT and SHSTK where the compiler has
# -fcf-protection.
# Usage: check-hardening.sh SOURCE_DIR SCRATCH_DIR PROGRAM...
set -eu
src=$1 scratch=$2
shift 2
hardening-check --nocfprotection "$@"

rm -rf "$scratch"
flags="-O2 -Werror -fno-stack-protector -D_FORTIFY_SOURCE=1 -fcf-protection=none"
cmake -S "$src/tests/install/hardening" -B "$scratch" -DVEXO_SOURCE_DIR="$src" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$flags" >"$scratch.log" 2>&1 || { cat "$scratch.log"; exit 1; }
cmake --build "$scratch" >>"$scratch.log" 2>&1 || { cat "$scratch.log"; exit 1; }
hardening-check --nocfprotection "$scratch/probe"
if grep -q 'VEXO_HAVE_CF_PROTECTION:INTERNAL=1' "$scratch/CMakeCache.txt"; then
  object=$(find "$scratch" -name 'probe.cc.o')
  readelf -n "$object" | grep -q 'IBT, SHSTK' || { echo "$object: not built with -fcf-protection"; exit 1; }
fi
rm -rf "$scratch" "$scratch.log"
echo "hardened whatever the builder's flags"
