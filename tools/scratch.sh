# The scratch folder of a test or fuzz run, sourced by tools/test.sh and
# tools/fuzz.sh. The run's programs get TMPDIR set to a fresh folder of their
# own, and whatever they leave in it fails the run: a test or harness leaves
# nothing behind.
#
# The folder is made under the machine's memory-backed folder (/dev/shm) when
# it has a writable one, else under the usual temporary folder. The stores of
# the device and the sandbox (pasteboards, settings, caches, journals) write
# each file durably, flushed and then renamed into place; on a disk those
# flushes take much of the time of the cases and harnesses that write them,
# in memory next to none. The programs make the same calls either way, and a
# killed child leaves its files as it would on a disk.

# Prints the path of a fresh scratch folder named "<prefix>-XXXXXX".
scratch_make() {
  local parent=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && [ -x /dev/shm ] && parent=/dev/shm
  mktemp -d "$parent/$1-XXXXXX"
}

# Fails (status 1) when the scratch folder is not empty, naming what is left
# (each leftover with up to five files inside it, which tell whose it is);
# removes the folder either way. $2 names the run for the message.
scratch_check() {
  local folder=$1 what=$2 left
  left=$(find "$folder" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
  if [ -n "$left" ]; then
    echo "$what: left behind in the temporary folder ($(printf '%s\n' "$left" | wc -l) entries):" >&2
    while IFS= read -r name; do
      echo "  $name" >&2
      find "$folder/$name" -mindepth 1 -type f -printf '    %P\n' 2>/dev/null | head -n 5 >&2
    done <<<"$left"
    rm -rf "$folder"
    return 1
  fi
  rm -rf "$folder"
}
