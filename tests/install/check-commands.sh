#!/bin/sh
# Every command and option word the tool's usage lists is offered by the bash
# completion and named in the manual page's synopsis.
# Usage: check-commands.sh TOOL COMPLETION MANPAGE
set -eu
tool=$1 completion=$2 manpage=$3
words=$("$tool" --help | sed -n 's/^\(usage:\)\{0,1\} *vexoautoblock \([a-z-][a-z-]*\).*/\2/p' | sort -u)
[ -n "$words" ] || { echo "no commands in the usage"; exit 1; }
synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' "$manpage" | sed 's/\\-/-/g')
status=0
for w in $words; do
  offered=$(bash -c '
    . /usr/share/bash-completion/bash_completion
    . "$1"
    COMP_WORDS=(vexoautoblock "$2"); COMP_CWORD=1; COMP_LINE="vexoautoblock $2"; COMP_POINT=${#COMP_LINE}
    _vexoautoblock
    printf "%s\n" "${COMPREPLY[@]}"' sh "$completion" "$w")
  printf '%s\n' "$offered" | grep -qx -- "$w" || { echo "completion does not offer $w"; status=1; }
  printf '%s\n' "$synopsis" | grep -q -- "^\.B vexoautoblock $w\( \|$\)" ||
    printf '%s\n' "$synopsis" | grep -q -- "^\.BR $w[ |]" || { echo "$manpage: synopsis lacks $w"; status=1; }
done
exit $status
