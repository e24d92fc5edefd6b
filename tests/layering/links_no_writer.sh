#!/bin/bash
# The programs beside the bot (bixbot-web, bixbot-backup) link no function of
# the store's writer, nor of the game that writes through it.
#
#   links_no_writer.sh --nm NM --writer ARCHIVE... --reader PROGRAM... --control PROGRAM
#
# The writer's functions are what the writer's own archives define: every
# strong global symbol (nm's T, D, B, R), so a function added to the writer
# is checked the day it is added. Weak symbols (inline functions, templates)
# are left out: every object that uses one defines it. A reader that defines
# any of them fails, and the symbols are named. The control (bixbot) must
# define some: else the list or nm's output is wrong and the check would pass
# on anything.
set -euo pipefail

nm=nm
writers=() readers=() control=
while [ $# -gt 0 ]; do
  case $1 in
    --nm) nm=$2; shift 2 ;;
    --writer) writers+=("$2"); shift 2 ;;
    --reader) readers+=("$2"); shift 2 ;;
    --control) control=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ ${#writers[@]} -eq 0 ] || [ ${#readers[@]} -eq 0 ] || [ -z "$control" ]; then
  echo "usage: $0 --nm NM --writer ARCHIVE... --reader PROGRAM... --control PROGRAM" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "<symbol> <archive>" for each strong global symbol an archive defines.
for archive in "${writers[@]}"; do
  "$nm" --defined-only --extern-only --format=posix "$archive" |
    awk -v from="$(basename "$archive")" 'NF >= 2 && $2 ~ /^[TDBR]$/ { print $1, from }'
done | LC_ALL=C sort -u -k1,1 >"$work/writer"
count=$(wc -l <"$work/writer")
if [ "$count" -eq 0 ]; then
  echo "no symbols read from ${writers[*]}: nm failed or the archives are wrong" >&2
  exit 1
fi

# The symbols of the writer's that `program` defines, as "<symbol> <archive>".
writer_symbols_in() {
  "$nm" --defined-only --format=posix "$1" | awk 'NF >= 2 { print $1 }' | LC_ALL=C sort -u |
    LC_ALL=C join - "$work/writer"
}

found=$(writer_symbols_in "$control" | wc -l)
if [ "$found" -eq 0 ]; then
  echo "$(basename "$control") defines none of the $count writer symbols: the check sees nothing" >&2
  exit 1
fi

status=0
for program in "${readers[@]}"; do
  name=$(basename "$program")
  if [ "$("$nm" --defined-only "$program" | wc -l)" -eq 0 ]; then
    echo "$name: no symbols (stripped?), cannot be checked" >&2
    status=1
    continue
  fi
  linked=$(writer_symbols_in "$program")
  if [ -n "$linked" ]; then
    # A constructor or destructor's variants demangle alike: each is named once.
    listed=$(while read -r symbol archive; do
      echo "  $(c++filt "$symbol")  (from $archive)"
    done <<<"$linked" | LC_ALL=C sort -u)
    echo "$name links $(wc -l <<<"$listed") of the writer's symbols:" >&2
    echo "$listed" >&2
    status=1
  else
    echo "$name: none of the $count writer symbols ($(basename -a "${writers[@]}" | paste -sd ' '))"
  fi
done
exit $status
