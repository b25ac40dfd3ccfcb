#!/usr/bin/env bash
# Writes the help2man include file of carctl's manual page: each command's
# own help (carctl help COMMAND) as a section of the page, for the commands
# that carctl --help lists. Nothing here is written by hand, so the page
# says what the program says.
#   carctl-commands.sh OUTPUT CARCTL [EMULATOR ARGS...]   (the program last)
set -euo pipefail
out=$1
shift
run=("$@")  # the emulator of a cross build, if any, then carctl itself

# roff: a backslash is \e, a line starting with '.' or "'" is no request.
roff() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

{
  echo "[COMMANDS IN DETAIL]"
  "${run[@]}" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z]*\).*/\1/p' | awk '!seen[$0]++' |
    while read -r command; do
      [ "$command" = help ] && continue
      echo ".SS \"carctl $command\""
      echo ".nf"
      "${run[@]}" help "$command" | sed '/^See carctl --help/d' | roff
      echo ".fi"
    done
} >"$out.tmp"
mv "$out.tmp" "$out"
