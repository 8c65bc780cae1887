#!/usr/bin/env bash
# What the shipped profile (packaging/zantor.cfg) costs over this machine's own trees: one
# first run and three check runs, their wall-clock time and peak memory, the entries of the
# image and its size. Run as root. The trees are only read: the profile is run as shipped,
# with one DBNAME line added so that the image goes to a temporary directory.
#   bash bench/profile.sh [path/to/zantor]
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
zantor="${1:-$source_dir/build/zantor}"
zantor="$(cd "$(dirname "$zantor")" && pwd)/$(basename "$zantor")"
dump="$(dirname "$zantor")/zantor-dump"
[ "$(id -u)" -eq 0 ] || { echo "run as root: the profile reads /etc, /root and /var/log"; exit 1; }
work="$(mktemp -d /tmp/zantor-profile-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
{ cat "$source_dir/packaging/zantor.cfg"; echo "DBNAME $work/zantor.idx"; } >"$work/zantor.cfg"

run() {
  local status=0
  /usr/bin/time -f "%e %M" -o "$work/time" "$zantor" "@$work/zantor.cfg" >"$work/out" 2>&1 ||
    status=$?
  read -r seconds kib < <(tail -n 1 "$work/time")
  echo "$1: ${seconds} s, $((kib / 1024)) MiB at its peak, status $status"
}

run "first run"
for i in 1 2 3; do run "check run $i"; done
entries="$("$dump" "$work/zantor.idx" | grep -cE '^ +[0-9]+  [0-9]{4}-')"
echo "image: $entries entries (files and directories), $(($(stat -c %s "$work/zantor.idx") / 1000000)) MB"
echo "bytes in the profile's trees: $(du -scb /etc /boot /usr/bin /usr/sbin /usr/lib /usr/local/bin \
  /usr/local/sbin /root /var/log 2>/dev/null | tail -1 | cut -f1)"
echo "what the last check run listed:"
sed -n '/^Comparing/,$p' "$work/out"
