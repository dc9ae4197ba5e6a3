#!/usr/bin/env bash
# The compiler launcher of the targets that make a precompiled header
# (tovaran_pch_owner in cmake/Tovaran.cmake): pch-launcher.sh ROOT COMPILER
# COMMAND... runs COMMAND (the compile, through the compiler cache) and, when
# it made a precompiled header (-emit-pch), writes <header>.pch.sum beside it.
#
# The compiler cache hashes that file in place of the precompiled header
# (CCACHE_PCH_EXTSUM, top CMakeLists.txt). The precompiled header holds the
# absolute paths of the headers it was made from, so hashing it would make
# every object compiled against it miss the cache in a clone in another folder.
# The sum covers what the header is made from, as the cache's own key would:
# the compiler (COMPILER's size and time), the compile's arguments, and every
# file the compile read (its dependency file) by path and content, with the
# checkout's path ROOT taken out of each.
set -euo pipefail
root=$1 compiler=$2
shift 2
out="" depfile="" emit=0 prev=""
for arg in "$@"; do
  case $prev in
    -o) out=$arg ;;
    -MF) depfile=$arg ;;
  esac
  [ "$arg" != "-emit-pch" ] || emit=1
  prev=$arg
done
[ "$emit" = 1 ] && [ -n "$out" ] && [ -n "$depfile" ] || exec "$@"

# A stale sum must never stand for a new header: it goes before the compile.
rm -f "$out.sum"
"$@"
{
  stat -L -c '%s %Y' "$compiler"
  printf '%s\n' "${@//$root/}"
  sed -e '1s/^[^:]*://' -e 's/\\$//' "$depfile" | tr ' ' '\n' | sed '/^$/d' | sort -u |
    while IFS= read -r file; do
      printf '%s %s\n' "${file//$root/}" "$(sha256sum <"$file" | cut -d' ' -f1)"
    done
} | sha256sum | cut -d' ' -f1 >"$out.sum.tmp"
mv "$out.sum.tmp" "$out.sum"
