#!/usr/bin/env bash
# Builds the Debian package, checks what it declares and holds, that lintian finds no
# error in it and no missing hardening, and that systemd takes its units; installs it,
# runs the installed programs from PATH on a small tree and with their installed
# defaults, runs the manual page's cron recipe, and purges the package again. Needs root
# and dpkg; runs alone (it installs into /usr, /etc/zantor and /var/lib/zantor).
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "$(id -u)" -ne 0 ]; then echo "not root: skipped"; exit 77; fi
# The package is built from a fresh Release build; testing it once, from the normal
# build's test run, is enough.
if [ -n "${1:-}" ] && ldd "$1" 2>/dev/null | grep -q -e libasan -e libtsan; then
  echo "sanitizer build: the package is tested from the normal build: skipped"
  exit 77
fi
for tool in dpkg dpkg-deb cpack cmake; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: skipped"; exit 77; }
done
if dpkg-query -W -f='${Status}' zantor 2>/dev/null | grep -q "ok installed"; then
  echo "a zantor package is installed already; not touching it: skipped"
  exit 77
fi
if [ -e /etc/zantor ] || [ -e /var/lib/zantor ]; then
  echo "/etc/zantor or /var/lib/zantor exists already; not touching it: skipped"
  exit 77
fi

work="$(mktemp -d /tmp/zantor-package.XXXXXX)"
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then dpkg -P zantor >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# Build the package from a fresh build directory.
log="$work/build.log"
{
  cmake -S "$source_dir" -B "$work/build" -DZANTOR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr &&
    cmake --build "$work/build" -j2 &&
    (cd "$work/build" && cpack -G DEB)
} >"$log" 2>&1 || { cat "$log"; fail "building the package failed"; }
deb="$(ls "$work"/build/zantor_*.deb)"
echo "built $(basename "$deb")"

# What the package declares and holds.
depends="$(dpkg-deb -f "$deb" Depends)"
[[ "$depends" == *libdeflate0* ]] || fail "Depends does not name libdeflate0: $depends"
[[ "$depends" == *libssl3* ]] || fail "Depends does not name libssl3 (libcrypto): $depends"
# Each library once: the names, without versions, have no repeats.
repeated="$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g' | sort | uniq -d)"
[ -z "$repeated" ] || fail "Depends names $repeated more than once: $depends"
for field in Package Version Maintainer Section Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field field"
done
[ "$(dpkg-deb -f "$deb" Package)" = zantor ] || fail "package name"
version="$(dpkg-deb -f "$deb" Version)"
contents="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/zantor ./usr/bin/zantor-dump ./usr/share/man/man1/zantor.1.gz \
  ./usr/share/man/man1/zantor-dump.1.gz ./usr/share/doc/zantor/copyright \
  ./usr/share/doc/zantor/changelog.gz ./usr/share/doc/zantor/examples/home.cfg \
  ./usr/share/doc/zantor/examples/dupes.cfg ./usr/share/doc/zantor/examples/report.cfg \
  ./usr/share/doc/zantor/examples/stig.cfg ./usr/share/doc/zantor/examples/intruders.cfg \
  ./usr/share/doc/zantor/examples/rsyslog-zantor.conf \
  ./usr/share/doc/zantor/examples/zantor.rules.yml \
  ./etc/zantor/zantor.cfg ./var/lib/zantor/ ./lib/systemd/system/zantor@.service \
  ./lib/systemd/system/zantor@.timer ./lib/systemd/system/zantor-follow@.service; do
  grep -q " $f\$" <<<"$contents" || fail "$f is not in the package"
done
for schema in "$source_dir"/schema/*.json; do
  f="./usr/share/zantor/$(basename "$schema")"
  grep -q " $f\$" <<<"$contents" || fail "$f is not in the package"
done
conffiles="$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)"
[ "$conffiles" = /etc/zantor/zantor.cfg ] || fail "conffiles: $conffiles"
# The changelog's latest entry is this version.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/zantor/changelog.gz | gzip -dc |
  head -n 1 | grep -q "^zantor ($version) " || fail "the changelog's first entry is not $version"

# lintian: no errors, and none of its notes on missing hardening (bind-now, relro,
# fortify, PIE, stack protector); other warnings and notes are printed, and allowed.
command -v lintian >/dev/null || fail "lintian is missing (tools/deps.sh installs it)"
lintian_out="$(lintian -I --tag-display-limit 0 "$deb" 2>&1)" || true
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian reports errors"; fi
if grep -q ' hardening-' <<<"$lintian_out"; then fail "lintian finds hardening missing"; fi

dpkg -i "$deb" >/dev/null || fail "dpkg -i failed"
installed=1
[ "$(command -v zantor)" = /usr/bin/zantor ] || fail "zantor is not on PATH as /usr/bin/zantor"
[ "$(zantor --version)" = "zantor $version" ] || fail "zantor --version: $(zantor --version)"
[ "$(zantor-dump --version)" = "zantor-dump $version" ] || fail "zantor-dump --version"
man -w zantor-dump >/dev/null 2>&1 || ! command -v man >/dev/null || fail "man finds no zantor-dump page"

# systemd takes the units as installed (the Documentation= page included, where man is
# there to find it).
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (tools/deps.sh installs systemd)"
man_check=--man=yes
command -v man >/dev/null || man_check=--man=no
verify_out="$(systemd-analyze verify "$man_check" /lib/systemd/system/zantor@.service \
  /lib/systemd/system/zantor@.timer /lib/systemd/system/zantor-follow@.service 2>&1)" || fail "systemd-analyze verify: $verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze verify says: $verify_out"
for expected in "ExecStart=/usr/bin/zantor @/etc/zantor/%i.cfg" "StateDirectory=zantor/%i" \
  "WorkingDirectory=%S/zantor/%i" "ProtectSystem=strict"; do
  grep -qxF "$expected" /lib/systemd/system/zantor@.service || fail "zantor@.service lacks $expected"
done
for expected in "ExecStart=/usr/bin/zantor --follow @/etc/zantor/%i.cfg" "Restart=on-failure" \
  "CapabilityBoundingSet=CAP_SYS_ADMIN CAP_DAC_READ_SEARCH CAP_SYS_PTRACE CAP_LEASE"; do
  grep -qxF "$expected" /lib/systemd/system/zantor-follow@.service ||
    fail "zantor-follow@.service lacks $expected"
done

# An unknown option: status 2, its message, nothing done.
status=0
err="$(cd "$work" && zantor --frobnicate 2>&1 >/dev/null)" || status=$?
[ "$status" -eq 2 ] || fail "zantor --frobnicate: status $status"
[ "$err" = "zantor: unknown option --frobnicate" ] || fail "zantor --frobnicate said: $err"

# The installed defaults: without arguments, the shipped server profile (the machine's own
# /etc, /usr, /boot, /root, the homes' dot files and /var/log: a first run, which lists
# nothing and so ends with 0 despite its CHANGESTATUS 3) and the image in /var/lib/zantor
# (the change data file goes to the current directory).
mkdir "$work/default"
status=0
out="$(cd "$work/default" && zantor)" || status=$?
[ "$status" -eq 0 ] || fail "zantor without arguments: status $status: $out"
[[ "$out" == *"Loading configuration file /etc/zantor/zantor.cfg..."* ]] ||
  fail "zantor without arguments did not read /etc/zantor/zantor.cfg: $out"
[[ "$out" == *"New image created."* ]] || fail "zantor without arguments: $out"
zantor-dump --check /var/lib/zantor/zantor.idx || fail "no sound /var/lib/zantor/zantor.idx"
dumped="$(zantor-dump /var/lib/zantor/zantor.idx)"
grep -q " /etc/zantor/zantor.cfg\$" <<<"$dumped" ||
  fail "the image of the server does not hold /etc/zantor/zantor.cfg"
[ -f "$work/default/diffdata.znt" ] || fail "no diffdata.znt in the current directory"
[[ "$(zantor --help)" == *"without it: /var/lib/zantor/zantor.idx"* ]] ||
  fail "zantor --help does not name the installed image"

# A small tree, and a configuration that keeps every file of the run in $work.
tree="$work/tree"
mkdir -p "$tree/docs" "$work/run"
printf 'alpha\n' >"$tree/a.txt"
printf 'beta\n' >"$tree/docs/b.txt"
printf 'gone\n' >"$tree/docs/c.txt"
cat >"$work/zantor.cfg" <<CFG
SCAN $tree/*
CRCSCAN *.txt
DBNAME $work/run/tree.idx
REPORT $work/run/report.txt
CFG

run() {
  status=0
  out="$(cd "$work/run" && zantor "@$work/zantor.cfg")" || status=$?
}

run
[ "$status" -eq 0 ] || fail "first run: status $status: $out"
[[ "$out" == *"New image created."* ]] || fail "first run did not create the image: $out"
[[ "$out" == *"Exit OK - Errorlevel 0" ]] || fail "first run did not end well: $out"
[ -f "$work/run/tree.idx" ] || fail "no image file after the first run"

printf 'alpha, longer now\n' >"$tree/a.txt"
printf 'new\n' >"$tree/docs/new.txt"
rm "$tree/docs/c.txt"
run
[ "$status" -eq 0 ] || fail "second run: status $status: $out"
for expected in "Loading previous image..." "Comparing..." "  Added: $tree/docs/new.txt " \
  "Deleted: $tree/docs/c.txt " "Changed: $tree/a.txt "; do
  [[ "$out" == *"$expected"* ]] || fail "second run does not show '$expected': $out"
done
[[ "$out" != *"New image created."* ]] || fail "second run created a new image: $out"
[[ "$out" == *"Exit OK - Errorlevel 0" ]] || fail "second run did not end well: $out"
grep -q "^Files changed:" "$work/run/report.txt" || fail "the report has no changed section"
[ -f "$work/run/diffdata.znt" ] || fail "no diffdata.znt in the current directory"
zantor-dump --check "$work/run/tree.idx" "$work/run/diffdata.znt" || fail "zantor-dump --check"
dumped="$(cd "$work/run" && zantor-dump diffdata.znt)"
[ "$dumped" = "Added: 1 file, whose name is not stored
Deleted: 1 file, whose name is not stored
Changed: 1 file
  $tree/a.txt
Duplicates: not listed (the run had no DUPESCAN)" ] || fail "zantor-dump diffdata.znt: $dumped"

# The manual page's cron recipe, as it stands there, with this test's configuration and
# directory in place of the page's: it mails the run's output when something changed or
# the run failed, and stays silent otherwise. A fake mail command keeps what it is given.
page="$(zcat /usr/share/man/man1/zantor.1.gz)"
recipe="$(grep -m1 '^30 6 \* \* \*  cd /var/lib/zantor ' <<<"$page")" ||
  fail "no cron recipe in the manual page"
command="$(sed -e 's/\\-/-/g' -e 's/^30 6 \* \* \*  //' <<<"$recipe")"
mkdir -p "$work/cron" "$work/fakebin"
command="${command//\/var\/lib\/zantor/$work/cron}"
command="${command//@\/etc\/zantor\/zantor.cfg/@$work/cron.cfg}"
cat >"$work/fakebin/mail" <<MAIL
#!/bin/sh
{ echo "mail \$*"; cat; } >>"$work/mailed"
MAIL
chmod +x "$work/fakebin/mail"
cat >"$work/cron.cfg" <<CFG
SCAN $tree/*
DBNAME $work/cron/cron.idx
CHANGESTATUS 3
CFG
cron_run() {
  rm -f "$work/mailed"
  (cd / && env -i PATH="$work/fakebin:/usr/bin:/bin" HOME=/root LOGNAME=root sh -c "$command") ||
    true
}
cron_run
[ ! -e "$work/mailed" ] || fail "the cron recipe mailed after a first run: $(cat "$work/mailed")"
cron_run
[ ! -e "$work/mailed" ] || fail "the cron recipe mailed without a change: $(cat "$work/mailed")"
printf 'cron\n' >"$tree/cron.txt"
cron_run
[ -e "$work/mailed" ] || fail "the cron recipe did not mail a change"
grep -q "^mail -s " "$work/mailed" || fail "the cron recipe's mail has no subject: $(cat "$work/mailed")"
grep -q "  Added: $tree/cron.txt" "$work/mailed" || fail "the mail lacks the change: $(cat "$work/mailed")"
printf 'ZANTOR\000' >"$work/cron/cron.idx"
cron_run
[ -e "$work/mailed" ] || fail "the cron recipe did not mail a failure"
grep -q "is a damaged zantor database" "$work/mailed" || fail "the mail lacks the failure: $(cat "$work/mailed")"

dpkg -r zantor >/dev/null || fail "dpkg -r failed"
[ ! -e /usr/bin/zantor ] || fail "/usr/bin/zantor is still there after dpkg -r"
[ ! -e /usr/bin/zantor-dump ] || fail "/usr/bin/zantor-dump is still there after dpkg -r"
[ ! -e /usr/share/man/man1/zantor.1.gz ] || fail "the manual page is still there after dpkg -r"
[ ! -e /lib/systemd/system/zantor@.service ] || fail "the units are still there after dpkg -r"
# The configuration stays until the package is purged; the images go with it.
[ -f /etc/zantor/zantor.cfg ] || fail "dpkg -r removed the configuration"
dpkg -P zantor >/dev/null || fail "dpkg -P failed"
installed=0
[ ! -e /etc/zantor ] || fail "/etc/zantor is still there after dpkg -P"
[ ! -e /var/lib/zantor ] || fail "/var/lib/zantor is still there after dpkg -P"
echo "package built, checked by lintian and systemd, installed, run with its defaults and from cron, and purged"
