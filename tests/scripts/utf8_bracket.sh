#!/usr/bin/env bash
# A changed file in a UTF-8 locale: the bracket is written in UTF-8 on a terminal, in
# redirected output and in the report file (corners U+250C over U+2514), so that grep,
# less and cat in that locale read them as text. In the C locale all three carry the
# code page 437 bytes.
set -uo pipefail
zantor="${1:?usage: utf8_bracket.sh path/to/zantor}"
zantor="$(cd "$(dirname "$zantor")" && pwd)/$(basename "$zantor")"
command -v script >/dev/null || { echo "no script(1)"; exit 77; }
utf8_locale="$(locale -a 2>/dev/null | grep -i -m1 -E '^c\.utf-?8$')" || { echo "no C.UTF-8 locale"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

mkdir "$work/tree"
printf 'one' >"$work/tree/f.txt"
cat >"$work/z.cfg" <<CFG
DBNAME $work/zantor.idx
SCAN $work/tree/*
REPORT $work/report.txt
CFG

# Runs zantor on a pseudo-terminal with the locale given.
on_terminal() {
  (cd "$work" && LC_ALL="$1" script -qec "'$zantor' '@$work/z.cfg'" /dev/null </dev/null)
}
redirected() {
  (cd "$work" && LC_ALL="$1" "$zantor" "@$work/z.cfg" </dev/null)
}
# Changes the file's size, so that the next run lists it as changed even within the
# same two seconds.
change() { printf 'x' >>"$work/tree/f.txt"; }

failures=0
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
utf8_bracket=$'\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80: '
cp437_bracket=$'\xc0\xc4\xc4\xc4\xc4\xc4\xc4: '
utf8_down=$'\xe2\x94\x8c' utf8_up=$'\xe2\x94\x94'

# Checks the report of a run in a UTF-8 (utf8) or another (cp437) locale.
check_report() {
  local form=$1 what=$2
  if [ "$form" = utf8 ]; then
    grep -qF "$utf8_down$work/tree/f.txt" "$work/report.txt" || fail "$what: report lacks the U+250C corner"
    grep -qF "$utf8_up$work/tree/f.txt" "$work/report.txt" || fail "$what: report lacks the U+2514 corner"
    LC_ALL="$utf8_locale" grep -c "f.txt" "$work/report.txt" | grep -qx 2 ||
      fail "$what: grep does not read the report as text"
  else
    grep -qF $'\xda'"$work/tree/f.txt" "$work/report.txt" || fail "$what: report lacks its 0xDA corner"
    grep -qF $'\xc0'"$work/tree/f.txt" "$work/report.txt" || fail "$what: report lacks its 0xC0 corner"
  fi
}

redirected C >/dev/null || { echo "first run failed"; exit 1; }

change
out="$(on_terminal "$utf8_locale")" || fail "run on a UTF-8 terminal ended with status $?"
grep -qF "$utf8_bracket$work/tree/f.txt" <<<"$out" || fail "no UTF-8 bracket on the terminal: $out"
grep -qF "$cp437_bracket" <<<"$out" && fail "code page 437 bytes on a UTF-8 terminal"
check_report utf8 "UTF-8 terminal"

change
out="$(redirected "$utf8_locale")" || fail "redirected run in a UTF-8 locale failed"
grep -qF "$utf8_bracket$work/tree/f.txt" <<<"$out" || fail "redirected output in a UTF-8 locale is not UTF-8"
grep -qF "$cp437_bracket" <<<"$out" && fail "code page 437 bytes in redirected UTF-8 output"
check_report utf8 "redirected, UTF-8 locale"

change
out="$(on_terminal C)" || fail "run on a C terminal ended with status $?"
grep -qF "$cp437_bracket$work/tree/f.txt" <<<"$out" || fail "no code page 437 bracket on a C terminal"
check_report cp437 "C terminal"

change
out="$(redirected C)" || fail "redirected run in the C locale failed"
grep -qF "$cp437_bracket$work/tree/f.txt" <<<"$out" || fail "redirected output in C is not code page 437"
check_report cp437 "redirected, C locale"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
