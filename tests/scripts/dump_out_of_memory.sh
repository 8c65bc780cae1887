#!/usr/bin/env bash
# zantor-dump on a large image under address-space limits. It reads the image in pieces,
# so it needs the decoded image and one piece, not the file's bytes as well: under a
# limit below what holding both would take, every mode lists the image exactly as it does
# without a limit. Under lower limits every run ends with status 0 and the whole listing,
# or with status 1 and "zantor-dump: FILE: not enough memory" on standard error; never a
# signal or an abort.
set -u
zantor=$1
dump="$(dirname "$zantor")/zantor-dump"
[ -x "$dump" ] || { echo "FAIL: no zantor-dump beside $zantor"; exit 1; }
# The sanitizers reserve far more address space than any limit here allows.
if ldd "$dump" 2>/dev/null | grep -q -e libasan -e libubsan -e libtsan; then
  echo "built with sanitizers"
  exit 77
fi
command -v python3 >/dev/null || { echo "no python3 to write the image"; exit 77; }

dir=$(mktemp -d /tmp/zantor-dump-oom-XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# An image of 150,000 files with names of 250 bytes (about 40 MB), and one of one file.
count=150000
python3 - "$dir/big.idx" "$dir/small.idx" "$count" <<'PY'
import struct, sys
def image(path, n):
    names = [("/srv/%07d-" % i).encode() + b"n" * 237 for i in range(n)]
    with open(path, "wb") as f:
        f.write(b"ZANTOR\0" + b"0.9.9\0" + b"\0" + struct.pack("<i", n - 1) + b"\0" * 64)
        for i in range(n):
            # name slot, time 12:00:00, date 2024-12-01, size, no CRC, no attribute
            f.write(struct.pack("<IHHIIB", 0, 12 << 11, (44 << 9) | (12 << 5) | 1, i, 0, 0))
        for name in names:
            f.write(bytes([len(name)]) + name)
image(sys.argv[1], int(sys.argv[3]))
image(sys.argv[2], 1)
PY
size_kb=$(( $(stat -c %s "$dir/big.idx") / 1024 ))

# Runs zantor-dump under an address-space limit of $1 kB with the other arguments;
# standard output and error in out and err, the exit status as the result.
limited() {
  local kb=$1
  shift
  (ulimit -v "$kb" && exec "$dump" "$@") > "$dir/out" 2> "$dir/err"
}

# The least limit (in steps of 256 kB) under which the arguments given succeed.
least() {
  local low=1024 high=1048576 mid
  limited $high "$@" || fail "no run under $high kB: $(cat "$dir/err")"
  while [ $((high - low)) -gt 256 ]; do
    mid=$(((low + high) / 2))
    if limited $mid "$@"; then high=$mid; else low=$mid; fi
  done
  echo $high
}

base=$(least --check "$dir/small.idx")
# What the decoded image takes at least: a 32-byte entry and the name with its zero byte
# per file. Holding the file's bytes as well would take its size on top.
decoded_kb=$(( count * (32 + 251) / 1024 ))
limit=$(( base + decoded_kb + size_kb / 2 ))
for mode in --check --json text; do
  args=("$dir/big.idx")
  [ "$mode" = text ] || args=("$mode" "${args[@]}")
  "$dump" "${args[@]}" > "$dir/expected" 2> "$dir/err" || fail "$mode without a limit: $(cat "$dir/err")"
  limited $limit "${args[@]}" || fail "$mode under $limit kB: status $?: $(cat "$dir/err")"
  cmp -s "$dir/expected" "$dir/out" || fail "$mode under $limit kB: another listing"
  [ ! -s "$dir/err" ] || fail "$mode under $limit kB: $(cat "$dir/err")"
done
needed=$(least --check "$dir/big.idx")
[ "$needed" -lt "$limit" ] || fail "--check needs $needed kB"

# Below: status 0 and the whole listing, or status 1 and the one message.
outcomes=""
for mode in --check --json text; do
  args=("$dir/big.idx")
  [ "$mode" = text ] || args=("$mode" "${args[@]}")
  "$dump" "${args[@]}" > "$dir/expected" 2>/dev/null
  kb=$limit
  while [ $kb -gt 0 ]; do
    # Below some limit the program cannot even start: the sweep ends there.
    (ulimit -v $kb && exec "$dump" --version) > /dev/null 2>&1 || break
    limited $kb "${args[@]}"
    status=$?
    case $status in
      0)
        cmp -s "$dir/expected" "$dir/out" || fail "$mode under $kb kB: status 0, another listing"
        [ ! -s "$dir/err" ] || fail "$mode under $kb kB: status 0 and $(cat "$dir/err")"
        ;;
      1)
        [ "$(cat "$dir/err")" = "zantor-dump: $dir/big.idx: not enough memory" ] ||
          fail "$mode under $kb kB: $(cat "$dir/err")"
        case "$outcomes" in *"[$mode 1]"*) ;; *) outcomes="$outcomes[$mode 1]" ;; esac
        ;;
      *) fail "$mode under $kb kB: status $status: $(cat "$dir/err")" ;;
    esac
    kb=$((kb - 4096))
  done
  case "$outcomes" in *"[$mode 1]"*) ;; *) fail "$mode: no limit made it fail" ;; esac
done
echo "ok: a ${size_kb} kB image of $count files dumps under $limit kB (--check needs $needed kB," \
  "one file $base kB); below, status 1 and the message"
