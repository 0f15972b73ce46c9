# Sourced by scripts/demo and scripts/fleet-demo (which set $repo):
#
#   vexo_build BUILD_DIR "TARGET..." [CMAKE_OPTION...]
#
# configures BUILD_DIR quietly (its output kept in BUILD_DIR/configure.log and
# shown when it fails) and builds the targets, showing how far the build has
# come on one line (one line per tenth when the output is no terminal).
# tests/install/check-deps.sh reads each script's vexo_build line to know what
# its configure looks up: keep it on one line.
vexo_build() {
  dir=$1 targets=$2
  shift 2
  jobs=$(nproc 2>/dev/null || echo 2)
  [ "$jobs" -gt 8 ] && jobs=8
  mkdir -p "$dir"
  echo "configuring $dir"
  if ! cmake -S "$repo" -B "$dir" "$@" >"$dir/configure.log" 2>&1; then
    tail -n 30 "$dir/configure.log" >&2
    echo "configure failed; its whole output: $dir/configure.log" >&2
    exit 1
  fi
  tty=0
  [ -t 1 ] && tty=1
  started=$(date +%s)
  # shellcheck disable=SC2086 # one word per target
  { cmake --build "$dir" --target $targets -j "$jobs" 2>&1; echo $? >"$dir/build.status"; } | tee "$dir/build.log" |
    awk -v tty="$tty" '
      # "[ 42%] Building CXX object src/CMakeFiles/x.dir/db/open.cc.o" (make),
      # "[12/80] Building CXX object ..." (ninja)
      /^\[ *[0-9]+%\] / { pct = substr($0, 2, index($0, "%") - 2) + 0; step = 1 }
      /^\[[0-9]+\/[0-9]+\] / { split(substr($1, 2, length($1) - 2), n, "/"); pct = int(100 * n[1] / n[2]); step = 1 }
      step {
        step = 0
        what = $NF
        sub(/\.o$/, "", what); sub(/.*CMakeFiles\/[^\/]*\.dir\//, "", what)
        if (tty) { printf "\r\033[K  [%3d%%] %s", pct, substr(what, 1, 70); fflush() }
        else if (pct >= shown + 10 || pct == 100) { printf "  [%3d%%] %s\n", pct, what; shown = pct; fflush() }
      }
      END { if (tty) printf "\r\033[K" }'
  if [ "$(cat "$dir/build.status")" != 0 ]; then
    grep -E 'error|Error' "$dir/build.log" | head -n 20 >&2
    echo "build failed; its whole output: $dir/build.log" >&2
    exit 1
  fi
  echo "built $targets in $(($(date +%s) - started)) s"
}
