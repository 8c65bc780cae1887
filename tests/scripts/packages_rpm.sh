#!/usr/bin/env bash
# PACKAGES rpm on a scratch system: packages built with rpmbuild, installed with
# rpm --root --dbpath, a baseline taken, an upgrade, a conffile edit, a trojan, a file no
# package owns and a packaged file removed: the exact verdict lines, the summary, the
# JSON report and CHANGESTATUS n unexplained. Skipped where rpm, rpmbuild or a zantor
# built with librpm is missing.
set -euo pipefail
zantor="${1:?usage: packages_rpm.sh path/to/zantor}"
zantor="$(cd "$(dirname "$zantor")" && pwd)/$(basename "$zantor")"
for tool in rpm rpmbuild python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib/package_checks.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# foo 1.0 and 2.0: a binary, a conffile, a file dropped in 2.0; qux is not upgraded.
cat >"$work/pkg.spec" <<'SPEC'
Name: %{pkg}
Version: %{ver}
Release: 1
Summary: t
License: MIT
BuildArch: noarch
%description
t
%install
mkdir -p %{buildroot}/usr/bin %{buildroot}/etc %{buildroot}/usr/share/%{pkg}
echo "%{pkg} %{ver}" > %{buildroot}/usr/bin/%{pkg}
echo "setting=%{ver}" > %{buildroot}/etc/%{pkg}.conf
%if "%{ver}" == "1.0"
echo "dropped in two" > %{buildroot}/usr/share/%{pkg}/dropped
%endif
echo "doc %{ver}" > %{buildroot}/usr/share/%{pkg}/README
%files
/usr/bin/%{pkg}
/usr/share/%{pkg}
%config(noreplace) /etc/%{pkg}.conf
SPEC
build() {
  rpmbuild --define "_topdir $work/top" --define "pkg $1" --define "ver $2" \
    --define '_build_id_links none' --define 'source_date_epoch_from_changelog 0' \
    -bb "$work/pkg.spec" >"$work/rpmbuild.log" 2>&1 || { cat "$work/rpmbuild.log"; exit 1; }
}
build foo 1.0
build foo 2.0
build qux 1.0
rpms=$work/top/RPMS/noarch
R=$work/root
mkdir -p "$R"
rpm_root() { rpm --root "$R" --dbpath /var/lib/rpm --nodeps --noscripts "$@" 2>/dev/null; }
rpm --root "$R" --dbpath /var/lib/rpm --initdb
rpm_root -i "$rpms/foo-1.0-1.noarch.rpm" "$rpms/qux-1.0-1.noarch.rpm"

cd "$work"
cat >z.cfg <<CFG
SCAN $R/*
EXCLUDE $R/var/lib/rpm/*
CRCSCAN *
PACKAGES rpm $R
CHANGESTATUS 3 unexplained
JSONREPORT $work/report.json
DBNAME $work/z.idx
CFG
"$zantor" @z.cfg >/dev/null || fail "baseline"
cp z.idx baseline.idx
sleep 2
rpm_root -U "$rpms/foo-2.0-1.noarch.rpm"
set +e
out=$("$zantor" @z.cfg)
status=$?
set -e
if grep -q "built without librpm" <<<"$out"; then echo "SKIP: zantor built without librpm"; exit 77; fi
expect "clean upgrade" "Deleted: $R/usr/share/foo/dropped
Changed: $R/etc/foo.conf
    package foo 2.0-1: as shipped
Changed: $R/usr/bin/foo
    package foo 2.0-1: as shipped
Changed: $R/usr/share/foo/README
    package foo 2.0-1: as shipped
Of 4 changes: 3 as shipped by packages, 1 unexplained." "$(verdicts <<<"$out")"
cp baseline.idx z.idx

echo "setting=mine" >"$R/etc/foo.conf"
echo "trojan" >"$R/usr/bin/qux"
echo "evil" >"$R/usr/bin/evil"
rm "$R/usr/share/qux/README"
set +e
out=$("$zantor" @z.cfg)
status=$?
set -e
[ "$status" = 3 ] || fail "CHANGESTATUS 3 unexplained: status $status"
expect "verdict lines" "Added: $R/usr/bin/evil
Deleted: $R/usr/share/foo/dropped
Deleted: $R/usr/share/qux/README
    package qux 1.0-1: still lists it
Changed: $R/etc/foo.conf
    package foo 2.0-1: conffile, edited
Changed: $R/usr/bin/foo
    package foo 2.0-1: as shipped
Changed: $R/usr/bin/qux
    package qux 1.0-1: differs from the package
Changed: $R/usr/share/foo/README
    package foo 2.0-1: as shipped
Of 7 changes: 2 as shipped by packages, 5 unexplained." "$(verdicts <<<"$out")"
python3 - "$R" <<'PY' || fail "JSON fields"
import json, sys
root = sys.argv[1]
report = json.load(open("report.json"))
assert report["verdicts"] == {"changes": 7, "as_shipped": 2, "known": 0, "unexplained": 5}, report["verdicts"]
changed = {c["path"]: c for c in report["changed"]}
assert changed[root + "/usr/bin/qux"]["package"] == {"name": "qux", "version": "1.0-1", "verdict": "differs"}
PY

# A database that cannot be opened: said, every verdict left out, the run complete.
cp baseline.idx z.idx
mv "$R/var/lib/rpm" "$work/rpm.away"
set +e
out=$("$zantor" @z.cfg)
set -e
grep -qxF "Package database: $R/var/lib/rpm cannot be opened: no verdict is given." <<<"$out" ||
  fail "database missing: no message"
grep -q "^    package " <<<"$out" && fail "database missing: a verdict given"
grep -q "^Exit OK" <<<"$out" || fail "database missing: the run did not complete"
[ ! -e "$R/var/lib/rpm" ] || fail "database missing: made by the run"
mv "$work/rpm.away" "$R/var/lib/rpm"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures; last output:"
  echo "$out"
  exit 1
fi
echo "ok"
