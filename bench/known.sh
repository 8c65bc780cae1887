#!/usr/bin/env bash
# What KNOWN costs a run: a tree of FILES files (default 32,000, CRCSCAN *), a list of LINES
# sha256sum lines (default 1,000,000: every file of the tree as it will be after the
# "upgrade", then lines of other paths), and two pairs of check runs, each with the KNOWN
# line and without, warm, medians of ROUNDS (5):
#   - no change: the list is not read at all, so the ratio should be 1.00;
#   - CHANGED files (default 1,000) rewritten as the list says: the list is read once, and
#     every changed file gets its verdict (the count is printed), read for its digest
#     (no HASH line).
#
#   bash bench/known.sh [ZANTOR_BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
zantor=$(realpath "${1:-build/zantor}")
FILES="${FILES:-32000}" LINES="${LINES:-1000000}" CHANGED="${CHANGED:-1000}"
ROUNDS="${ROUNDS:-5}"
work="$repo/bench/work/known"
rm -rf "$work" && mkdir -p "$work/t"
python3 - "$work" "$FILES" "$LINES" "$CHANGED" <<'EOF'
import hashlib, os, sys
work, files, lines, changed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with open(f"{work}/list.sha256", "w") as out:
    for i in range(files):
        d = f"{work}/t/d{i % 100}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/f{i}", "wb") as f:
            f.write(b"version 1 of %d\n" % i)
        after = b"version 2 of %d\n" % i if i < changed else b"version 1 of %d\n" % i
        out.write(f"{hashlib.sha256(after).hexdigest()}  {d}/f{i}\n")
    for i in range(lines - files):
        out.write(f"{hashlib.sha256(b'%d' % i).hexdigest()}  /usr/share/other/p{i % 5000}/f{i}\n")
EOF
base=$'SCAN '"$work"$'/t/*\nCRCSCAN *\nDBNAME '"$work"$'/z.idx\n'
printf '%s' "$base" >"$work/plain.cfg"
printf '%sKNOWN %s\n' "$base" "$work/list.sha256" >"$work/known.cfg"
(cd "$work" && "$zantor" @plain.cfg >/dev/null)

# The median of ROUNDS runs of the configuration $1, in seconds; before each run, $2 (a
# command) puts the tree where the run is to find it.
median() {
  local times=() i
  for ((i = 0; i < ROUNDS; i++)); do
    eval "$2"
    local t0 t1
    t0=$(date +%s.%N)
    (cd "$work" && "$zantor" @"$1" >"$work/out.txt")
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((ROUNDS + 1) / 2))p"
}
same=":"
# The upgrade: a baseline of version 1, then the CHANGED files as version 2.
upgrade="python3 -c 'import sys
w, n = sys.argv[1], int(sys.argv[2])
for i in range(n): open(f\"{w}/t/d{i % 100}/f{i}\", \"wb\").write(b\"version 1 of %d\\n\" % i)' $work $CHANGED
(cd $work && $zantor @plain.cfg >/dev/null)
python3 -c 'import sys
w, n = sys.argv[1], int(sys.argv[2])
for i in range(n): open(f\"{w}/t/d{i % 100}/f{i}\", \"wb\").write(b\"version 2 of %d\\n\" % i)' $work $CHANGED"

plain=$(median plain.cfg "$same")
known=$(median known.cfg "$same")
printf 'no change:       without KNOWN %.3f s, with %.3f s, ratio %.2f\n' "$plain" "$known" \
  "$(echo "$known / $plain" | bc -l)"
plain=$(median plain.cfg "$upgrade")
known=$(median known.cfg "$upgrade")
verdicts=$(grep -c '^    known: ' "$work/out.txt" || true)
printf '%d changed:    without KNOWN %.3f s, with %.3f s, ratio %.2f; %d verdicts (list of %d lines)\n' \
  "$CHANGED" "$plain" "$known" "$(echo "$known / $plain" | bc -l)" "$verdicts" "$LINES"
