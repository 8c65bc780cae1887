#!/usr/bin/env bash
# SYSLOG against a real rsyslogd (Debian's package), started on a private socket with the
# configuration of examples/rsyslog-zantor.conf (tests/e2e/rsyslog_daemon.sh):
# - a run with every kind of event (added, deleted, changed in size, time, attributes and
#   checksum, duplicates, a skipped path, names that are not UTF-8, hold control bytes, a
#   quote and a backslash) reaches the daemon whole: each event exactly once, as the event
#   log of the same run has it byte for byte, with the RFC 5424 header rsyslog parses
#   (facility authpriv, notice for changes, info for the rest), parsed by mmjsonparse, its
#   members those of the JSON report's entry;
# - the daemon stopped (its socket gone) and a socket whose buffer stays full (bound by the
#   test, never read): status 1, the message naming the socket, the image unchanged; the
#   next run, with the daemon back, delivers the same changes;
# - 100,000 added files arrive, all of them, as the event log has them.
set -uo pipefail
zantor="${1:?usage: syslog_rsyslog.sh path/to/zantor}"
zantor="$(cd "$(dirname "$zantor")" && pwd)/$(basename "$zantor")"
command -v rsyslogd >/dev/null || { echo "no rsyslogd (Debian package rsyslog: tools/deps.sh)"; exit 77; }
command -v python3 >/dev/null || { echo "no python3"; exit 77; }
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../e2e/rsyslog_daemon.sh"
work="$(mktemp -d)"
daemon="$work/daemon"
full_pid=""
cleanup() {
  rsyslog_stop "$daemon"
  [ -n "$full_pid" ] && kill "$full_pid" 2>/dev/null
  if [ "$failures" = 0 ]; then rm -rf "$work"; else echo "left in $work"; fi
}
failures=0
trap cleanup EXIT
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
export LC_ALL=C

# The README shows the recipe the daemon here runs: its configuration, comments and all.
python3 - "$here/../../README.md" "$rsyslog_recipe" <<'PY' || fail "the README's rsyslog recipe is not examples/rsyslog-zantor.conf"
import sys
readme = open(sys.argv[1]).read()
recipe = [l for l in open(sys.argv[2]).read().split("\n") if not l.startswith("# ")]
shown = "\n".join(("    " + l if l else "") for l in "\n".join(recipe).strip("\n").split("\n"))
assert shown in readme
PY

tree="$work/tree"
mkdir -p "$tree/d1" "$tree/d2"
for f in keep del size time attr crc; do printf '%s\n' "$f" >"$tree/$f.txt"; done
printf 'same' >"$tree/d1/same.txt"
printf 'same' >"$tree/d2/same.txt"
touch -d '2024-01-01 12:00:00' "$tree/crc.txt"
long="$tree/$(printf 'd%.0s' {1..200})/$(printf 'e%.0s' {1..100})"
mkdir -p "$long" && printf 'x' >"$long/f"

base_cfg="DBNAME $work/zantor.idx
SCAN $tree/*
CRCSCAN *
DUPESCAN"
printf '%s\n' "$base_cfg" >"$work/plain.cfg"
syslog_cfg() { # socket, event log
  printf '%s\nSYSLOG %s\nEVENTLOG %s\nJSONREPORT %s\n' "$base_cfg" "$1" "$2" "$work/report.json" >"$work/syslog.cfg"
}
run() { (cd "$work" && "$zantor" "@$1" </dev/null >"$work/out.txt" 2>&1); }

run "$work/plain.cfg" || fail "first run: status $? $(cat "$work/out.txt")"

# Every kind of event.
rm "$tree/del.txt"
printf 'sized\n' >>"$tree/size.txt"
touch -d '2024-02-02 10:00:00' "$tree/time.txt"
chmod a-w "$tree/attr.txt"
printf 'CRC\n' >"$tree/crc.txt" && touch -d '2024-01-01 12:00:00' "$tree/crc.txt"
printf 'n' >"$tree/"$'bad\xff\xfe.bin'
printf 'c' >"$tree/"$'ctl\x01\x1b[2J.txt'
printf 'q' >"$tree/"'q"uote\back.txt'
rsyslog_start "$daemon" || exit 1
syslog_cfg "$daemon/log.sock" "$work/events1.jsonl"
run "$work/syslog.cfg" || fail "run with every kind of event: status $? $(cat "$work/out.txt")"
count=$(wc -l <"$work/events1.jsonl")
rsyslog_wait "$daemon" "$count" || fail "not every event reached rsyslogd"

# Checks the messages rsyslogd received from line FROM on against the event log LOG
# (and, given, the JSON report REPORT); prints what is wrong.
check() {
  python3 - "$daemon/out" "$1" "$2" "${3:-}" <<'PY'
import base64, json, os, re, sys
out, first, log, report = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def lines(name):
    with open(os.path.join(out, name), "rb") as f:
        return f.read().split(b"\n")[:-1][first:]
raw, fields, parsed = lines("raw.log"), lines("fields.log"), lines("events.json")
with open(log, "rb") as f:
    logged = f.read().split(b"\n")[:-1]
bad = []
if len(raw) != len(logged): bad.append(f"{len(raw)} messages for {len(logged)} events")
header = re.compile(rb"^<(\d+)>1 (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (\S+) zantor (\d+) (\w+) - @cee:(.*)$")
events = []
for i, (message, line) in enumerate(zip(raw, logged)):
    m = header.match(message)
    if not m: bad.append(f"not the header zantor sends: {message[:120]!r}"); continue
    if m.group(6) != line: bad.append(f"message {i} differs from the event log: {message[:200]!r}")
    event = json.loads(m.group(6))
    events.append(event)
    kind = event["event"]
    severity = 5 if kind in ("added", "deleted", "changed") else 6
    if int(m.group(1)) != 10 * 8 + severity: bad.append(f"PRI {m.group(1)} for {kind}")
    if m.group(5).decode() != kind: bad.append(f"MSGID {m.group(5)} for {kind}")
    want = f"10 {severity} {m.group(3).decode()} zantor {m.group(4).decode()} {kind}".encode()
    if i < len(fields) and fields[i] != want: bad.append(f"rsyslog parsed {fields[i]!r}, not {want!r}")
    if i < len(parsed):
        p = json.loads(parsed[i])
        for k in ("event", "run", "path_base64", "size", "status"):
            if p.get(k) != event.get(k): bad.append(f"mmjsonparse gave {k}={p.get(k)!r}, not {event.get(k)!r}")
if len(parsed) != len(raw): bad.append(f"mmjsonparse parsed {len(parsed)} of {len(raw)}")
if events:
    if events[0]["event"] != "start" or events[-1]["event"] != "end": bad.append("not from start to end")
    if len({e["run"] for e in events}) != 1: bad.append("more than one run identifier")
    for e in events:
        if "path_base64" in e and base64.b64decode(e["path_base64"]) != os.fsencode(e["path"]):
            bad.append(f"path_base64 does not give the bytes of {e['path']!r}")
seen = {}
for e in events:
    key = (e["event"], e.get("group"), e.get("path"))
    seen[key] = seen.get(key, 0) + 1
bad += [f"{k} arrived {n} times" for k, n in seen.items() if n != 1]
if report:
    with open(report) as f:
        doc = json.load(f)
    wanted = [("added", None, x) for x in doc["added"] or []]
    wanted += [("deleted", None, x) for x in doc["deleted"] or []]
    wanted += [("changed", None, x) for x in doc["changed"] or []]
    wanted += [("skipped", None, x) for x in doc["skipped"]]
    wanted += [("duplicate", g + 1, x) for g, group in enumerate(doc["duplicates"] or []) for x in group]
    by_key = {(e["event"], e.get("group"), e["path"]): e for e in events if "path" in e}
    if len(by_key) != len(wanted): bad.append(f"{len(by_key)} events with a path for {len(wanted)} report entries")
    for kind, group, entry in wanted:
        e = by_key.get((kind, group, entry["path"]))
        if e is None: bad.append(f"no {kind} event for {entry['path']!r}"); continue
        for k, v in entry.items():
            if e.get(k) != v: bad.append(f"{kind} {entry['path']!r}: {k} is {e.get(k)!r}, report {v!r}")
    if sys.argv[0] and os.environ.get("WANT_KINDS"):
        kinds = {e["event"] for e in events}
        missing = set(os.environ["WANT_KINDS"].split()) - kinds
        if missing: bad.append(f"no event of kind {sorted(missing)}")
for b in bad[:20]: print(b)
sys.exit(1 if bad else 0)
PY
}
WANT_KINDS="start added deleted changed duplicate skipped end" check 0 "$work/events1.jsonl" "$work/report.json" ||
  fail "the run with every kind of event"
python3 - "$work/report.json" <<'PY' || fail "the report lacks a kind of change or name"
import json, sys
doc = json.load(open(sys.argv[1]))
differs = sorted({d for c in doc["changed"] for d in c["differs"]})
names = [a["path"] for a in doc["added"]]
assert len(doc["changed"]) == 4 and len(doc["deleted"]) == 1 and len(names) == 3, doc["counts"]
assert {"size", "time", "attributes", "crc"} <= set(differs), differs
assert any("\udcff" in n for n in names) and any("\x01" in n for n in names) and any('"' in n and "\\" in n for n in names), names
PY

# Undeliverable: 30 more files, then the daemon stopped, then a socket that is never read.
for i in $(seq 30); do printf '%s' "$i" >"$tree/more$i"; done
image_before=$(md5sum <"$work/zantor.idx")
delivered=$(wc -l <"$daemon/out/raw.log")
rsyslog_stop "$daemon"
[ -e "$daemon/log.sock" ] && fail "rsyslogd left its socket behind"
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
time.sleep(120)' "$work/full.sock" &
full_pid=$!
for i in $(seq 50); do [ -S "$work/full.sock" ] && break; sleep 0.1; done
for case in "gone $daemon/log.sock 2 (No such file or directory)" \
  "full $work/full.sock 11 (Resource temporarily unavailable)"; do
  read -r what socket error <<<"$case"
  syslog_cfg "$socket" "$work/failed.jsonl"
  start=$(date +%s%N)
  run "$work/syslog.cfg"
  status=$? took=$((($(date +%s%N) - start) / 1000000))
  [ "$status" = 1 ] || fail "$what: status $status"
  grep -qF "Error #$error on syslog socket $socket" "$work/out.txt" ||
    fail "$what: no message naming the socket: $(tail -3 "$work/out.txt")"
  grep -qF "The image was not replaced" "$work/out.txt" || fail "$what: not said that the image stays"
  [ "$(md5sum <"$work/zantor.idx")" = "$image_before" ] || fail "$what: the image changed"
  if [ "$what" = full ] && { [ "$took" -lt 3500 ] || [ "$took" -gt 30000 ]; }; then
    fail "full: gave up after $took ms, not after about 4 s"
  fi
done
kill "$full_pid" 2>/dev/null; wait "$full_pid" 2>/dev/null; full_pid=""
rsyslog_start "$daemon" || exit 1
syslog_cfg "$daemon/log.sock" "$work/events2.jsonl"
run "$work/syslog.cfg" || fail "run with the daemon back: status $? $(cat "$work/out.txt")"
rsyslog_wait "$daemon" $((delivered + $(wc -l <"$work/events2.jsonl"))) || fail "the next run's events did not arrive"
check "$delivered" "$work/events2.jsonl" "$work/report.json" || fail "the run after the failures"
added=$(grep -c '"event":"added"' "$work/events2.jsonl")
[ "$added" = 30 ] || fail "the next run sent $added added files, not the 30 that failed"

# 100,000 added files.
big="$work/big"
mkdir -p "$big/t"
printf 'DBNAME %s\nSCAN %s/t/*\nMAXFILES 200000\n' "$big/z.idx" "$big" >"$big/plain.cfg"
(cd "$work" && "$zantor" "@$big/plain.cfg" </dev/null >/dev/null) || fail "100,000: first run"
python3 -c '
import os, sys
for i in range(100000):
    d = os.path.join(sys.argv[1], "d%03d" % (i // 1000))
    if i % 1000 == 0: os.mkdir(d)
    open(os.path.join(d, "f%06d" % i), "w").close()' "$big/t"
printf 'DBNAME %s\nSCAN %s/t/*\nMAXFILES 200000\nSYSLOG %s\nEVENTLOG %s\n' "$big/z.idx" "$big" \
  "$daemon/log.sock" "$big/events.jsonl" >"$big/syslog.cfg"
delivered=$(wc -l <"$daemon/out/raw.log")
(cd "$work" && "$zantor" "@$big/syslog.cfg" </dev/null >"$work/out.txt" 2>&1) ||
  fail "100,000: status $? $(tail -3 "$work/out.txt")"
rsyslog_wait "$daemon" $((delivered + 100002)) || fail "100,000: not all arrived"
check "$delivered" "$big/events.jsonl" || fail "100,000: the messages"
python3 - "$daemon/out/raw.log" "$delivered" "$big/t" <<'PY' || fail "100,000: not every file arrived"
import json, sys
raw = open(sys.argv[1], "rb").read().split(b"\n")[:-1][int(sys.argv[2]):]
paths = [json.loads(m.split(b"@cee:", 1)[1])["path"] for m in raw if b" added - @cee:" in m]
want = {f"{sys.argv[3]}/d{i // 1000:03d}/f{i:06d}" for i in range(100000)}
assert len(paths) == 100000 and set(paths) == want, (len(paths), len(set(paths) ^ want))
PY

echo "$failures failed"
[ "$failures" = 0 ]
