#!/usr/bin/env bash
# PACKAGES dpkg on a scratch system: packages built with dpkg-deb, installed with
# dpkg --root, a baseline taken, then an upgrade and what an intruder and an administrator
# do after it. Checks the exact verdict lines, the summary, the JSON report's and the
# events' fields, CHANGESTATUS n unexplained, and a damaged database (a status file cut
# short, a .md5sums with a bad line, an oversized sparse .list).
set -euo pipefail
zantor="${1:?usage: packages_dpkg.sh path/to/zantor}"
zantor="$(cd "$(dirname "$zantor")" && pwd)/$(basename "$zantor")"
for tool in dpkg dpkg-deb dpkg-divert python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib/dpkg_scratch.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
. "$here/lib/package_checks.sh"

R=$work/root
S=$work/src
mkdir -p "$S"
# foo 1.0 and 2.0: a binary, a conffile, a file dropped in 2.0, a file that moves to bar,
# a file diverted by div, a file under the /bin spelling; bar takes the moving file in
# 2.0; qux is not upgraded; cfg is removed with its conffile kept.
put "$S/foo1/usr/bin/foo" "foo one"
put "$S/foo1/etc/foo.conf" "setting=1"
put "$S/foo1/usr/share/foo/dropped" "dropped in two"
put "$S/foo1/usr/share/foo/moving" "moves to bar"
put "$S/foo1/usr/bin/tool" "foo's tool one"
put "$S/foo1/bin/foo-sh" "shell one"
make_deb "$work" foo 1.0 "$S/foo1" /etc/foo.conf
put "$S/foo2/usr/bin/foo" "foo two"
put "$S/foo2/etc/foo.conf" "setting=2"
put "$S/foo2/usr/bin/tool" "foo's tool two"
put "$S/foo2/bin/foo-sh" "shell two"
make_deb "$work" foo 2.0 "$S/foo2" /etc/foo.conf
put "$S/bar1/usr/bin/bar" "bar one"
make_deb "$work" bar 1.0 "$S/bar1"
put "$S/bar2/usr/bin/bar" "bar two"
put "$S/bar2/usr/share/foo/moving" "moved to bar"
REPLACES="foo (<< 2.0)" make_deb "$work" bar 2.0 "$S/bar2"
put "$S/div/usr/bin/tool" "the diverter's tool"
make_deb "$work" div 1.0 "$S/div"
put "$S/qux/usr/bin/qux" "qux"
put "$S/qux/usr/share/qux/README" "qux"
make_deb "$work" qux 1.0 "$S/qux"
put "$S/cfg/usr/bin/cfg" "cfg"
put "$S/cfg/etc/cfg.conf" "cfg"
make_deb "$work" cfg 1.0 "$S/cfg" /etc/cfg.conf

new_root "$R"
dpkg-divert --root="$R" --package div --divert /usr/bin/tool.real --rename --add /usr/bin/tool >/dev/null
dpkg_root "$R" -i "$work/div-1.0.deb" "$work/foo-1.0.deb" "$work/bar-1.0.deb" \
  "$work/qux-1.0.deb" "$work/cfg-1.0.deb"

cd "$work"
cat >all.cfg <<CFG
SCAN $R/*
EXCLUDE $R/var/lib/dpkg/lock*
EXCLUDE $R/var/lib/dpkg/triggers/*
EXCLUDE $R/var/lib/dpkg/*-old
CRCSCAN *
PACKAGES dpkg $R
CHANGESTATUS 3 unexplained
JSONREPORT $work/report.json
EVENTLOG $work/events.jsonl
REPORT $work/report.txt
DBNAME $work/all.idx
CFG
# The packaged programs alone: every change there after a clean upgrade is as shipped.
cat >bin.cfg <<CFG
SCAN $R/usr/bin/*
EXCLUDE $R/usr/bin/cfg
CRCSCAN *
PACKAGES dpkg
CHANGESTATUS 3 unexplained
DBNAME $work/bin.idx
CFG
sed -i "s|^PACKAGES dpkg\$|PACKAGES dpkg $R|" bin.cfg
"$zantor" @all.cfg >/dev/null || fail "baseline"
"$zantor" @bin.cfg >/dev/null || fail "baseline of usr/bin"

# No change: nothing to judge, and the summary says so.
out=$("$zantor" @bin.cfg) || fail "a run without a change"
expect "no change" "Of 0 changes: 0 as shipped by packages, 0 unexplained." "$(verdicts <<<"$out")"

sleep 2  # the times of what changes differ from the baseline's (kept to two seconds)
dpkg_root "$R" -i "$work/foo-2.0.deb" "$work/bar-2.0.deb"
dpkg_root "$R" -r cfg

# After a clean upgrade, the packaged programs are all as shipped: status 0.
set +e
out=$("$zantor" @bin.cfg)
status=$?
set -e
expect "clean upgrade" "Changed: $R/usr/bin/bar
    package bar 2.0: as shipped
Changed: $R/usr/bin/foo
    package foo 2.0: as shipped
Changed: $R/usr/bin/foo-sh
    package foo 2.0: as shipped
Changed: $R/usr/bin/tool.real
    package foo 2.0: as shipped
Of 4 changes: 4 as shipped by packages, 0 unexplained." "$(verdicts <<<"$out")"
[ "$status" = 0 ] || fail "CHANGESTATUS 3 unexplained after a clean upgrade: status $status"

# The administrator edits a conffile; an intruder plants a trojan in qux, adds a file no
# package owns, removes a packaged file, and hides a digest in div's .md5sums; a removed
# package's kept conffile goes too.
echo "setting=mine" >"$R/etc/foo.conf"
echo "trojan" >"$R/usr/bin/qux"
echo "evil" >"$R/usr/local/bin/evil"
rm "$R/usr/share/qux/README" "$R/etc/cfg.conf"
sed -i 's/^[0-9a-f]*  /00000000000000000000000000000000  /' "$R/var/lib/dpkg/info/div.md5sums"

# The packaged programs again: the trojan alone is unexplained.
set +e
out=$("$zantor" @bin.cfg)
status=$?
set -e
[ "$status" = 3 ] || fail "CHANGESTATUS 3 unexplained with the trojan: status $status"
expect "the trojan alone" "Changed: $R/usr/bin/qux
    package qux 1.0: differs from the package
Of 1 changes: 0 as shipped by packages, 1 unexplained." "$(verdicts <<<"$out")"

set +e
out=$("$zantor" @all.cfg)
status=$?
set -e
[ "$status" = 3 ] || fail "CHANGESTATUS 3 unexplained with the trojan and the rest: status $status"
expect "verdict lines" "Added: $R/usr/local/bin/evil
Deleted: $R/etc/cfg.conf
    package cfg: removed
Deleted: $R/usr/bin/cfg
Deleted: $R/usr/share/foo/dropped
Deleted: $R/usr/share/qux/README
    package qux 1.0: still lists it
Deleted: $R/var/lib/dpkg/info/cfg.conffiles
Deleted: $R/var/lib/dpkg/info/cfg.md5sums
Changed: $R/etc/foo.conf
    package foo 2.0: conffile, edited
Changed: $R/usr/bin/bar
    package bar 2.0: as shipped
Changed: $R/usr/bin/foo
    package foo 2.0: as shipped
Changed: $R/usr/bin/foo-sh
    package foo 2.0: as shipped
Changed: $R/usr/bin/qux
    package qux 1.0: differs from the package
Changed: $R/usr/bin/tool.real
    package foo 2.0: as shipped
Changed: $R/usr/share/foo/moving
    package bar 2.0: as shipped
Changed: $R/var/lib/dpkg/info/bar.list
Changed: $R/var/lib/dpkg/info/bar.md5sums
Changed: $R/var/lib/dpkg/info/cfg.list
Changed: $R/var/lib/dpkg/info/div.md5sums
    package database edited without an upgrade
Changed: $R/var/lib/dpkg/info/foo.list
Changed: $R/var/lib/dpkg/info/foo.md5sums
Changed: $R/var/lib/dpkg/status
Of 21 changes: 5 as shipped by packages, 16 unexplained." "$(verdicts <<<"$out")"

# The report file has the same lines below its entries, and the summary.
grep -q "^    package qux 1.0: differs from the package\$" report.txt || fail "report verdict line"
[ "$(tail -n 1 report.txt)" = "Of 21 changes: 5 as shipped by packages, 16 unexplained." ] ||
  fail "report summary"

# The JSON report and the events.
python3 - "$R" "$here/../../schema" <<'PY' || fail "JSON fields"
import json, sys
root = sys.argv[1]
report = json.load(open("report.json"))
try:
    import jsonschema
    schema = json.load(open(sys.argv[2] + "/zantor-report.schema.json"))
    jsonschema.Draft202012Validator(schema).validate(report)
    schema = json.load(open(sys.argv[2] + "/zantor-event.schema.json"))
    for line in open("events.jsonl"):
        jsonschema.Draft202012Validator(schema).validate(json.loads(line))
except ImportError:
    pass
assert report["verdicts"] == {"changes": 21, "as_shipped": 5, "known": 0, "unexplained": 16}, report["verdicts"]
changed = {c["path"]: c for c in report["changed"]}
assert changed[root + "/usr/bin/qux"]["package"] == {"name": "qux", "version": "1.0", "verdict": "differs"}
assert changed[root + "/etc/foo.conf"]["package"]["verdict"] == "conffile edited"
assert changed[root + "/usr/bin/foo"]["package"] == {"name": "foo", "version": "2.0", "verdict": "as shipped"}
assert changed[root + "/var/lib/dpkg/info/div.md5sums"]["package_database_edited"] is True
assert "package" not in changed[root + "/var/lib/dpkg/status"]
deleted = {d["path"]: d for d in report["deleted"]}
assert deleted[root + "/etc/cfg.conf"]["package"] == {"name": "cfg", "version": None, "verdict": "removed"}
assert deleted[root + "/usr/share/qux/README"]["package"]["verdict"] == "still listed"
assert "package" not in report["added"][0]
events = [json.loads(line) for line in open("events.jsonl")]
end = events[-1]
assert end["event"] == "end" and end["verdicts"]["unexplained"] == 16 and end["status"] == 3, end
qux = [e for e in events if e.get("path") == root + "/usr/bin/qux"][0]
assert qux["package"]["verdict"] == "differs"
PY

# The damaged database: a .md5sums with a bad line, then an oversized sparse .list, then a
# status file cut short. Each is named, the verdicts it hides are left out, the rest given,
# and the run completes.
cp all.idx all-judged.idx
damage() {  # NAME EXPECTED-PROBLEM EXPECTED-QUX-LINE
  set +e
  out=$("$zantor" @all.cfg)
  status=$?
  set -e
  [ "$status" = 3 ] || fail "$1: status $status"
  grep -qxF "$2" <<<"$out" || { fail "$1: no line '$2'"; echo "$out" | grep "^Package" || true; }
  if [ -n "$3" ]; then grep -qxF "$3" <<<"$out" || fail "$1: no line '$3'"; fi
  grep -q "^Exit OK" <<<"$out" || fail "$1: the run did not complete"
  cp all-judged.idx all.idx
}
echo "trojan again" >"$R/usr/bin/qux"
printf 'not a digest line\n' >>"$R/var/lib/dpkg/info/qux.md5sums"
damage "bad md5sums line" \
  "Package database: $R/var/lib/dpkg/info/qux.md5sums line 3 is no digest and path: the verdicts it cannot give are left out." \
  "    package qux 1.0: differs from the package"
cp "$R/var/lib/dpkg/info/foo.list" foo.list.saved
truncate -s 40G "$R/var/lib/dpkg/info/foo.list"
damage "oversized sparse list" \
  "Package database: $R/var/lib/dpkg/info/foo.list is larger than 32 MiB: left unread: what the package foo owns is left out." \
  "    package qux 1.0: differs from the package"
grep -q "^    package foo " <<<"$out" && fail "oversized list: a verdict of foo given"
cp foo.list.saved "$R/var/lib/dpkg/info/foo.list"
cp "$R/var/lib/dpkg/status" status.saved
head -c -3 status.saved >"$R/var/lib/dpkg/status"
last=$(python3 -c "import sys; print(open(sys.argv[1]).read().count(chr(10)) + 1)" "$R/var/lib/dpkg/status")
damage "cut status" \
  "Package database: $R/var/lib/dpkg/status ends within its line $last: the package there is left out." ""
cp status.saved "$R/var/lib/dpkg/status"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures; last output:"
  echo "$out"
  exit 1
fi
echo "ok"
