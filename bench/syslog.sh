#!/usr/bin/env bash
# What SYSLOG costs: a run that finds N files added (1,000,000 by default) with its
# events sent to an rsyslogd, against the same run without SYSLOG, side by side. The goal:
# at most 1.30 times the run without.
#
#   bash bench/syslog.sh                 the measurement over a million files
#   N=20000 ROUNDS=1 bash bench/syslog.sh
#                                        a small one, to see that it works
#
# The daemon is the tests' private rsyslogd (tests/e2e/rsyslog_daemon.sh) with the
# README's recipe as it stands (examples/rsyslog-zantor.conf: mmjsonparse, one JSON
# object per line to a file), started once and stopped at the end. A run is timed until
# zantor ends: when the daemon reads more slowly than zantor sends, zantor waits for room
# in the socket, and that wait is in its time. Before every timed run, untimed: the image
# of an empty tree is put in place of the job's image (so every file is added), the
# daemon has written everything of the run before, and its file is emptied. Interleaved
# rounds, medians, wall time and CPU time (user + system) of zantor; the listing goes to
# /dev/null. The tree is N empty files as bench/events.sh and scale.sh make them.
#
# Settings (environment): N (1000000), ROUNDS (5), MAX_LOAD (1.5: wait until the
# one-minute load average is below it before starting).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
N="${N:-1000000}"
ROUNDS="${ROUNDS:-5}"
MAX_LOAD="${MAX_LOAD:-1.5}"
work="$repo/bench/work/scale"
say() { printf '%s\n' "$*" >&2; }
[ -x /usr/bin/time ] || { say "needs /usr/bin/time (Debian package time)"; exit 1; }
command -v rsyslogd >/dev/null || { say "needs rsyslogd (Debian package rsyslog)"; exit 1; }

sl="$work/syslog"
mkdir -p "$sl"
say "Building zantor (Release)..."
cmake -S "$repo" -B "$sl/build" -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF >/dev/null
cmake --build "$sl/build" -j"$(nproc)" >/dev/null
zantor="$sl/build/zantor"

source "$repo/bench/trees.sh"
tree=tree-$N
[ "$N" = 1000000 ] && tree=tree-1m
make_tree "$tree" "$N" empty

source "$repo/tests/e2e/rsyslog_daemon.sh"
daemon="$sl/daemon"
rm -rf "$daemon"
RSYSLOG_RECIPE_ONLY=1 rsyslog_start "$daemon"
trap 'rsyslog_stop "$daemon"' EXIT

mkdir -p "$sl/empty"
for job in plain syslog; do
  printf 'DBNAME %s/%s.idx\nSCAN %s/%s/*\nMAXFILES 2000000\n' "$sl" "$job" "$work" "$tree" \
    >"$sl/$job.cfg"
done
printf 'SYSLOG %s/log.sock\n' "$daemon" >>"$sl/syslog.cfg"
printf 'DBNAME %s/empty.idx\nSCAN %s/empty/*\n' "$sl" "$sl" >"$sl/empty.cfg"
rm -f "$sl/empty.idx"
(cd "$sl" && setsid "$zantor" "@$sl/empty.cfg" </dev/null >/dev/null)

# One timed run of JOB from the empty image: "wall user+system".
timed() {
  cp "$sl/empty.idx" "$sl/$1.idx"
  : >"$daemon/out/events.json"
  sync
  (cd "$sl" && setsid /usr/bin/time -f '%e %U %S' -o "$sl/time.txt" \
    "$zantor" "@$sl/$1.cfg" </dev/null >/dev/null 2>&1) || true
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$sl/time.txt"
  # The daemon done with this run before the next one starts.
  [ "$1" = plain ] || rsyslog_wait "$daemon" $((N + 2)) events.json >&2 ||
    { say "rsyslogd did not get all $((N + 2)) events"; exit 1; }
}

# One untimed run of each, to warm the cache, and a look that the events all arrived.
timed plain >/dev/null
timed syslog >/dev/null
got=$(wc -l <"$daemon/out/events.json")
[ "$got" -eq $((N + 2)) ] || { say "rsyslogd kept $got events, not $((N + 2))"; exit 1; }

side_by_side plain syslog
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.30 ? "within" : "over") }')

cat <<EOF
## SYSLOG: $N files added, to rsyslogd $(rsyslogd -v | sed -n '1s/^rsyslogd *\([^ ]*\).*/\1/p')

$(date -u +%Y-%m-%d), $(nproc) processors, load $load_start at the start and $load_end at
the end; $ROUNDS interleaved rounds, medians; every run's $((N + 2)) events reached the
daemon and its file.

| run | wall (s) | CPU (s) |
|---|---|---|
| without SYSLOG | $wall_a | $cpu_a |
| with SYSLOG to rsyslogd | $wall_b | $cpu_b |
| ratio | ${ratio}x | ${cpu_ratio}x |

The goal, at most 1.30x the wall time without: $verdict.
EOF
