#!/usr/bin/env bash
# A changed file on a UTF-8 terminal: the console shows the bracket in UTF-8, while
# redirected output and the report file carry the code page 437 bytes.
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

failures=0
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
utf8_bracket=$'\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80: '
cp437_bracket=$'\xc0\xc4\xc4\xc4\xc4\xc4\xc4: '

(cd "$work" && "$zantor" "@$work/z.cfg" >/dev/null) || { echo "first run failed"; exit 1; }

printf 'two' >"$work/tree/f.txt"
touch -d '2024-03-05 14:07:30 UTC' "$work/tree/f.txt"
out="$(on_terminal "$utf8_locale")" || fail "run on a UTF-8 terminal ended with status $?"
grep -qF "$utf8_bracket$work/tree/f.txt" <<<"$out" || fail "no UTF-8 bracket on the terminal: $out"
grep -qF "$cp437_bracket" <<<"$out" && fail "code page 437 bytes on a UTF-8 terminal"
grep -qF $'\xda'"$work/tree/f.txt" "$work/report.txt" || fail "report lost its 0xDA corner"
grep -qF $'\xc0'"$work/tree/f.txt" "$work/report.txt" || fail "report lost its 0xC0 corner"

printf 'three' >"$work/tree/f.txt"
out="$(on_terminal C)" || fail "run on a C terminal ended with status $?"
grep -qF "$cp437_bracket$work/tree/f.txt" <<<"$out" || fail "no code page 437 bracket on a C terminal"

printf 'four' >"$work/tree/f.txt"
out="$(cd "$work" && LC_ALL="$utf8_locale" "$zantor" "@$work/z.cfg")" || fail "redirected run failed"
grep -qF "$cp437_bracket$work/tree/f.txt" <<<"$out" || fail "redirected output is not code page 437"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
