#!/bin/sh
# The package map (scripts/deps) covers what each script a user runs needs on
# a fresh Debian 12:
#  - every lookup of the CMake files (find_package, pkg_check_modules,
#    find_program, find_path, find_library) has an entry, whose package the
#    suite (purpose test) installs;
#  - every lookup that the configure of scripts/demo or scripts/fleet-demo
#    makes REQUIRED (seen in a trace of that configure, its options read from
#    the script's vexo_build line) has its package in that script's purpose;
#  - every program a script calls, or a script it runs or sources, comes from
#    a package of its purpose or from one that every Debian system has
#    (Essential or priority required, as debootstrap's minbase).
# Usage: check-deps.sh SOURCE_DIR SCRATCH_DIR
set -eu
src=$1 scratch=$2
deps="$src/scripts/deps"
rm -rf "$scratch"
mkdir -p "$scratch"
status=0
fault() {
  echo "$*"
  status=1
}

# Lookups of a CMake file, as "cmd(NAME)", one a line; comments dropped and
# lines joined, so a call spread over lines counts too.
lookups_of() {
  sed 's/#.*//' "$1" | tr '\n' ' ' |
    grep -oE '(find_package|pkg_check_modules|find_program|find_path|find_library)[[:space:]]*\([[:space:]]*[A-Za-z0-9_.-]+' |
    sed -E 's/[[:space:]]*\([[:space:]]*/(/; s/$/)/' | sort -u
}

test_packages=$("$deps" --list test)
in_list() { # PACKAGE LIST
  printf '%s\n' "$2" | grep -qx -- "$1"
}

cd "$src"
for f in $(find . \( -name build -o -name .git \) -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print | sort); do
  f=${f#./}
  for what in $(lookups_of "$f"); do
    if ! pkg=$("$deps" --lookup "$what"); then
      fault "package map has no entry for $what used in $f (add it to lookups in scripts/deps)"
    elif [ "$pkg" != - ] && ! in_list "$pkg" "$test_packages"; then
      fault "$what used in $f needs $pkg, which \`scripts/deps test\` does not install"
    fi
  done
done

# The purpose a script installs for: the word after its scripts/deps call.
purpose_of() {
  sed -n 's/.*scripts\/deps"\{0,1\} \([a-z][a-z-]*\).*/\1/p' "$1" | head -n 1
}

# The REQUIRED lookups of a script's configure, from a trace of it.
for script in scripts/*; do
  line=$(grep -E '^[[:space:]]*vexo_build ' "$script" || true)
  [ -n "$line" ] || continue
  purpose=$(purpose_of "$script")
  name=$(basename "$script")
  packages=$("$deps" --list "$purpose")
  repo=$src build=$scratch/$name root=$scratch/$name/sandbox
  vexo_build() {
    mkdir -p "$1"
    dir=$1
    shift 2
    cmake -S "$repo" -B "$dir" --trace-expand --trace-format=json-v1 --trace-redirect="$dir/trace.json" "$@" \
      >"$dir/configure.log" 2>&1 || { fault "$script: its configure fails (see $dir/configure.log)"; return 0; }
  }
  eval "$line"
  grep -E '"cmd":"(find_package|pkg_check_modules|find_program|find_path|find_library)"' "$build/trace.json" |
    grep -F "\"file\":\"$src/" | grep -F '"REQUIRED"' |
    sed -E 's/.*"args":\["([^"]*)".*"cmd":"([a-z_]*)".*"file":"([^"]*)".*/\2(\1) \3/' | sort -u >"$build/required"
  while read -r what file; do
    pkg=$("$deps" --lookup "$what") || continue # reported above
    if [ "$pkg" != - ] && ! in_list "$pkg" "$packages"; then
      fault "$script configures ${file#"$src"/}, whose $what needs $pkg, which \`scripts/deps $purpose\` does not install"
    fi
  done <"$build/required"
done

# Words in a command position of a shell script, one a line: outside quotes,
# arithmetic and here-documents, the text of "sh -c '...'" included; the
# functions it defines as "function:NAME".
commands_of() {
  awk '
    # Drops quoted text (a quote may span lines) but keeps what $(...) runs.
    function scan(line,   out, i, c) {
      out = ""
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (q == "\x27") { if (c == "\x27") { q = ""; out = out "Q" } else if (inner) body = body c; continue }
        if (q == "))") { if (substr(line, i, 2) == "))") { q = stack[n--]; i++; out = out "Q" } continue }
        if (c == "\\") { i++; out = out "Q"; continue }
        if (substr(line, i, 3) == "$((") { stack[++n] = q; q = "))"; i += 2; continue }
        if (c == "$" && substr(line, i + 1, 1) == "(") { stack[++n] = q; q = ""; out = out " ; "; i++; continue }
        if (n > 0 && q == "" && c == ")") { q = stack[n--]; out = out " ; "; continue }
        if (q == "\"") { if (c == "\"") q = ""; continue }
        if (c == "\x27") { q = c; inner = (out ~ /sh -c *$/); continue }
        if (c == "\"") { q = c; out = out "Q"; continue }
        if (c == "#" && (i == 1 || substr(line, i - 1, 1) ~ /[ \t]/)) break
        out = out c
      }
      return out
    }
    function words(text,   parts, k, m, w, pos, skip, wrapper) {
      gsub(/[;|&(){}`]/, " ; ", text)
      m = split(text, parts, /[ \t]+/)
      pos = 1; skip = 0; wrapper = ""
      for (k = 1; k <= m; k++) {
        w = parts[k]
        if (w == "") continue
        if (w == ";") { pos = 1; skip = 0; wrapper = ""; continue }
        if (!pos) continue
        if (skip > 0) { skip--; continue }
        if (w ~ /^[A-Za-z_][A-Za-z0-9_]*=/) continue
        if (w ~ /^(if|then|else|elif|do|while|until|!|exec|time|nice|env)$/) continue
        if (w ~ /^(for|case|fi|done|esac|in|function|return|command|local|export|shift|set|wait|trap|eval|exit|break|continue|read|unset|cd)$/) { pos = 0; continue }
        # A wrapper runs the command after its options (one of which takes a word).
        if (wrapper != "" && w ~ /^-/) { if (w == "--propagation" || w == "-c") skip = 1; continue }
        if (w ~ /^-/) { pos = 0; continue }
        if (w == "unshare" || w == "taskset" || w == "timeout") { print w; wrapper = w; continue }
        if (w ~ /^[a-z][a-z0-9._+-]*$/) print w
        wrapper = ""; pos = 0
      }
    }
    heredoc != "" { if ($0 == heredoc) heredoc = ""; next }
    q == "" && /<<-?[\x27"]?[A-Za-z_]+/ {
      t = $0; sub(/.*<<-?[\x27"]?/, "", t); sub(/[^A-Za-z_].*/, "", t); heredoc = t
    }
    q == "" && /^[ \t]*[A-Za-z_][A-Za-z0-9_]*\(\)/ { f = $0; sub(/^[ \t]*/, "", f); sub(/\(.*/, "", f); print "function:" f }
    q == "" && /\\$/ { held = held substr($0, 1, length($0) - 1) " "; next }
    {
      line = held $0; held = ""; body = ""; inner = 0
      words(scan(line))
      if (body != "") { keep = q; q = ""; words(scan(body)); q = keep }
    }
  ' "$1"
}

# The scripts a script runs or sources, by their path in the tree.
callees_of() {
  sed 's/^[[:space:]]*#.*//' "$1" | grep -oE 'scripts/[a-z][a-z._-]*' | sort -u | while read -r s; do
    [ -f "$s" ] && [ "$s" != "$1" ] && echo "$s"
  done
}

# The package each program comes from, as "PROGRAM PACKAGE" lines, by its
# path (usr-merged or not, or what an alternative's link resolves to), in one
# dpkg query; "builtin" for the shell's own, "-" for a program not installed,
# "unowned" for one no package owns.
packages_of_programs() {
  for prog in "$@"; do
    path=$(command -v "$prog" 2>/dev/null) || { echo "$prog -"; continue; }
    case $path in /*) ;; *) echo "$prog builtin"; continue ;; esac
    real=$(readlink -f "$path")
    echo "$prog ? $path ${path#/usr} $real ${real#/usr}"
  done >"$scratch/paths"
  # shellcheck disable=SC2046 # one word per path
  dpkg-query -S $(awk '$2 == "?" { for (i = 3; i <= NF; i++) print $i }' "$scratch/paths" | sort -u) 2>/dev/null |
    grep -v '^diversion' >"$scratch/owners" || true
  awk 'NR == FNR { split($1, p, ","); sub(/:$/, "", p[1]); sub(/:$/, "", p[1]); own[$2] = p[1]; next }
       $2 != "?" { print; next }
       { pkg = "unowned"; for (i = 3; i <= NF; i++) if ($i in own) { pkg = own[$i]; break }; print $1, pkg }' \
    "$scratch/owners" "$scratch/paths"
}
# The packages every Debian system has (Essential or priority required).
dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' | awk '$2 == "yes" || $3 == "required" { print $1 }' \
  >"$scratch/everywhere"

for script in scripts/*; do
  purpose=$(purpose_of "$script")
  [ -n "$purpose" ] || continue
  files=$script
  todo=$script
  while [ -n "$todo" ]; do
    next=""
    for f in $todo; do
      for c in $(callees_of "$f"); do
        case " $files " in *" $c "*) ;; *) files="$files $c"; next="$next $c" ;; esac
      done
    done
    todo=$next
  done
  words=$(for f in $files; do commands_of "$f"; done | sort -u)
  defined=$(printf '%s\n' "$words" | sed -n 's/^function://p')
  progs=$(printf '%s\n' "$words" | grep -v '^function:' | grep -vxF "$defined" || true)
  packages=$("$deps" --list "$purpose")
  # shellcheck disable=SC2086 # one word per program
  packages_of_programs $progs | while read -r prog pkg; do
    case $pkg in
      builtin) ;;
      -) echo "$script calls $prog, which is no installed program (add its package to \`$purpose\` in scripts/deps)" ;;
      unowned) echo "$script calls $prog, which no Debian package owns" ;;
      *) if ! in_list "$pkg" "$packages" && ! grep -qx -- "$pkg" "$scratch/everywhere"; then
           echo "$script calls $prog from $pkg, which \`scripts/deps $purpose\` does not install"
         fi ;;
    esac
  done >"$scratch/faults"
  if [ -s "$scratch/faults" ]; then
    cat "$scratch/faults"
    status=1
  fi
done
[ $status -eq 0 ] && echo "package map covers every lookup and program"
exit $status
