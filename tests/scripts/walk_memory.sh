#!/usr/bin/env bash
# What a tree holds never makes the walk hold memory without bound. On a tmpfs of its own
# (root only; skipped where none can be mounted), under an address-space limit of 256 MiB
# that the walk once exceeded twice over on each tree:
#  - a million empty subdirectories of one directory, MAXFILES 1000: the capacity message
#    for directories, status 1, no image written; at the default MAXFILES the same, and
#    quickly, for the walk stops listing at the bound;
#  - WATCH xattrs over four files of 5,000 values of 64 KiB each (the largest the kernel
#    takes), one file with more attribute names than the kernel lists at once (E2BIG) and
#    one small file: a complete run; the E2BIG file's value is "unreadable (Argument list
#    too long)", every other file's the SHA-256 of all its attributes, taken one value at
#    a time.
set -u
zantor=$(readlink -f "$1")
dump="$(dirname "$zantor")/zantor-dump"
# The sanitizers reserve far more address space than the limit here allows.
if ldd "$zantor" 2>/dev/null | grep -q -e libasan -e libubsan -e libtsan; then
  echo "built with sanitizers"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "mounting a tmpfs needs root"
  exit 77
fi
dir=$(mktemp -d /tmp/zantor-walk-memory-XXXXXX)
cleanup() {
  umount "$dir/fs" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/fs" "$dir/db"
# A fresh tmpfs for each tree, with room for its inodes and attributes.
fresh_tmpfs() {
  umount "$dir/fs" 2>/dev/null
  mount -t tmpfs -o "size=3g,$1" zantor-test "$dir/fs" 2>"$dir/mount.err"
}
if ! fresh_tmpfs nr_inodes=1100000; then
  echo "no tmpfs could be mounted: $(cat "$dir/mount.err")"
  exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }
limit=262144  # kB

# kB of address space; the configuration; status of the run.
run_limited() {
  (cd "$dir" && ulimit -v "$limit" && exec "$zantor" "@$1") > "$dir/out" 2> "$dir/err"
}

# --- A million empty directories ---------------------------------------------------------
mkdir "$dir/fs/dirs"
python3 -c '
import os, sys
os.chdir(sys.argv[1])
for i in range(1000000):
    os.mkdir("d%07d" % i)
' "$dir/fs/dirs" || fail "could not make the directories"
: > "$dir/fs/dirs/file"
for maxfiles in 1000 32767; do
  printf 'DBNAME %s\nSCAN %s/*\nMAXFILES %s\n' "$dir/db/dirs.idx" "$dir/fs/dirs" "$maxfiles" \
    > "$dir/dirs.cfg"
  start=$(date +%s%N)
  run_limited "$dir/dirs.cfg"
  status=$?
  took=$((($(date +%s%N) - start) / 1000000))
  [ "$status" -eq 1 ] || fail "MAXFILES $maxfiles: status $status: $(tail -c 300 "$dir/out")"
  last=$(tail -n 1 "$dir/out")
  want="The maximum number of directories ($maxfiles) has been reached. Remove entries from the SCAN list or raise MAXFILES."
  [ "$last" = "$want" ] || fail "MAXFILES $maxfiles: the run ended with: $last"
  [ ! -s "$dir/err" ] || fail "standard error: $(cat "$dir/err")"
  [ ! -e "$dir/db/dirs.idx" ] || fail "an image was written"
  [ "$took" -lt 30000 ] || fail "MAXFILES $maxfiles: the run took $took ms"
  echo "ok: a million directories, MAXFILES $maxfiles: the capacity message in $took ms under $limit kB"
done

# --- Extended attributes too many and too large --------------------------------------------
fresh_tmpfs nr_inodes=0 || fail "no second tmpfs: $(cat "$dir/mount.err")"
mkdir "$dir/fs/attrs"
python3 -c '
import os, sys
top = sys.argv[1]
value = b"v" * 65536
for name in ("big1", "big2", "big3", "big4"):
    path = os.path.join(top, name)
    open(path, "w").close()
    for i in range(5000):
        os.setxattr(path, "trusted.%04d" % i, value)
path = os.path.join(top, "names")
open(path, "w").close()
for i in range(6000):
    os.setxattr(path, "trusted.n%05d-xxxxx" % i, b"1")
try:
    os.listxattr(path)
    sys.exit("listxattr gave no E2BIG")
except OSError as e:
    if e.errno != 7:
        raise
with open(os.path.join(top, "small"), "w") as f:
    f.write("s")
os.setxattr(os.path.join(top, "small"), "trusted.one", b"1")
' "$dir/fs/attrs" || fail "could not give the files their attributes"
printf 'DBNAME %s\nSCAN %s/*\nWATCH xattrs\n' "$dir/db/attrs.idx" "$dir/fs/attrs" > "$dir/attrs.cfg"
run_limited "$dir/attrs.cfg"
status=$?
[ "$status" -eq 0 ] || fail "WATCH xattrs: status $status: $(tail -c 300 "$dir/out")"
[ "$(tail -n 1 "$dir/out")" = "Exit OK - Errorlevel 0" ] || fail "WATCH xattrs: $(tail -c 300 "$dir/out")"
"$dump" "$dir/db/attrs.idx" > "$dir/dump" || fail "zantor-dump: $(cat "$dir/dump")"
grep -A1 -F "$dir/fs/attrs/names" "$dir/dump" | tail -n 1 > "$dir/names.value"
[ "$(cat "$dir/names.value")" = "    xattrs unreadable (Argument list too long)" ] ||
  fail "the value of the file of too many names: $(cat "$dir/names.value")"
# The digest: every attribute sorted by name, as name, a zero byte, the value's length
# (u32 little-endian) and the value.
python3 -c '
import hashlib, os, struct, sys
top, dump = sys.argv[1], open(sys.argv[2]).read().split("\n")
for name in ("big1", "big4", "small"):
    path = os.path.join(top, name)
    h = hashlib.sha256()
    for attribute in sorted(os.listxattr(path)):
        value = os.getxattr(path, attribute)
        h.update(attribute.encode() + b"\0" + struct.pack("<I", len(value)) + value)
    line = dump[dump.index(next(l for l in dump if l.endswith(path))) + 1]
    if line != "    xattrs " + h.hexdigest():
        sys.exit("%s: %s, not %s" % (name, line, h.hexdigest()))
' "$dir/fs/attrs" "$dir/dump" || fail "a digest differs"
echo "ok: WATCH xattrs over 1.25 GiB of values and a file of too many names under $limit kB"
