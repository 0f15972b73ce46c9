#!/bin/sh
# Prints a sandbox root for the build directory $1: $1/sandbox when every
# directory above it can be traversed by user 65534, else a fresh directory
# under the system temporary directory.
set -eu
build=$(cd "$1" && pwd)
reachable=yes
d=$build
while [ "$d" != "/" ]; do
  perm=$(stat -c %A "$d")
  case "$perm" in
    ?????????[xt]) ;;
    *) reachable=no ;;
  esac
  d=$(dirname "$d")
done
if [ "$reachable" = yes ]; then
  root=$build/sandbox
  mkdir -p "$root"
else
  root=$(mktemp -d "${TMPDIR:-/tmp}/vexo-sandbox.XXXXXX")
fi
chmod 755 "$root"
echo "$root"
