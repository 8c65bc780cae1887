#!/usr/bin/env bash
# The progress line on a real terminal: zantor runs in detached tmux panes of known
# sizes, and the screen is read back with capture-pane.
#   - With standard output on the terminal, the subdirectory shows behind "Scanning ".
#   - With standard output redirected, it still shows on the screen, at the cursor, and
#     never in the redirected file.
#   - On 80 columns the line goes on at the start of the next row.
#   - With the cursor on the last row nothing scrolls: the rest of the line is dropped.
#   - A directory name's escape sequences are shown escaped, never obeyed.
#   - In a UTF-8 locale a wide character is never split at the end of a row.
#   - A checksum pass of one file leaves that file on the line.
# Usage: tmux_progress.sh ZANTOR_BINARY. Exits 77 (skipped) without tmux.
set -euo pipefail

zantor=$(readlink -f "$1")
if ! command -v tmux >/dev/null 2>&1; then
  echo "tmux is not installed: skipped"
  exit 77
fi

work=$(mktemp -d /tmp/zantor-tmux-XXXXXX)
# Each pane gets a server of its own: a new server on a socket whose old server is
# still shutting down fails to start ("server exited unexpectedly").
panes=0
socket="zantor-test-$$-0"
cleanup() {
  tmux -L "$socket" kill-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# A tree whose one walk order is known: a chain of subdirectories. The last one shown
# is long enough to need a second row on 80 columns (more than 71 characters).
long="progress-$(printf 'x%.0s' {1..60})"
mkdir -p "$work/tree/aa/$long"
touch "$work/tree/top" "$work/tree/aa/one" "$work/tree/aa/$long/two"
last="$work/tree/aa/$long/"
[ ${#last} -gt 71 ] && [ ${#last} -le 122 ] || fail "unexpected length of $last"
printf 'DBNAME %s/zantor.idx\nSCAN %s/tree/*\n' "$work" "$work" >"$work/zantor.cfg"

# Runs `command` (a shell command line, in $work) in a fresh detached pane of
# `columns` x `rows`, waits until it has finished, and leaves the pane's screen in
# $work/screen, one line per row.
run_in_pane() {
  local columns=$1 rows=$2 command=$3
  tmux -L "$socket" kill-server >/dev/null 2>&1 || true
  panes=$((panes + 1))
  socket="zantor-test-$$-$panes"
  rm -f "$work/finished"
  # The pane stays open after the command, so that its screen can be read.
  tmux -L "$socket" -f /dev/null new-session -d -s zantor -x "$columns" -y "$rows" \
    "cd '$work' && { $command; } ; touch '$work/finished'; tmux -L '$socket' wait-for -S finished; sleep 600"
  timeout 60 tmux -L "$socket" wait-for finished || fail "the run did not finish: $command"
  [ -e "$work/finished" ] || fail "no completion marker"
  # The pane's output may still be on its way to the screen; read until it settles.
  local previous="" current
  for _ in $(seq 1 50); do
    current=$(tmux -u -L "$socket" capture-pane -p -t zantor)
    [ "$current" = "$previous" ] && [ -n "$current" ] && break
    previous=$current
    sleep 0.1
  done
  printf '%s\n' "$current" >"$work/screen"
  dump
}

dump() { [ -z "${ZANTOR_TMUX_DEBUG:-}" ] || { echo "--- screen"; cat -A "$work/screen"; }; }
row() { sed -n "$(($1 + 1))p" "$work/screen"; }
rstrip() { sed 's/ *$//'; }

# 1. Standard output on the terminal, 132 columns: the whole line stays on the
#    heading's row, right behind "Scanning ".
run_in_pane 132 30 "'$zantor' '@$work/zantor.cfg'"
heading=$(grep -n '^Scanning ' "$work/screen" | head -1 | cut -d: -f1) || true
[ -n "$heading" ] || fail "no heading row on the screen: $(cat "$work/screen")"
[ "$(row "$((heading - 1))" | rstrip)" = "Scanning $last" ] ||
  fail "the progress line is not behind \"Scanning \": $(row "$((heading - 1))")"
[ "$(row "$heading" | rstrip)" = "Sorting..." ] || fail "the row below holds: $(row "$heading")"

# 2. Standard output redirected: the line shows at the cursor, here behind a heading
#    printed on the terminal, and the file never holds it.
run_in_pane 132 30 "printf 'Scanning '; '$zantor' '@$work/zantor.cfg' >'$work/out.txt'"
[ "$(row 0 | rstrip)" = "Scanning $last" ] || fail "redirected: the screen shows: $(row 0)"
[ -z "$(row 1 | rstrip)" ] || fail "redirected: the second row holds: $(row 1)"
grep -q "Building current image...$" "$work/out.txt" || fail "no heading in the redirected output"
! grep -q "$long" "$work/out.txt" || fail "the progress line went to standard output"
! grep -q $'\e' "$work/out.txt" || fail "control sequences went to standard output"

# 3. 80 columns: 71 cells on the heading's row, the rest (51 cells) on the next one.
run_in_pane 80 24 "printf 'Scanning '; '$zantor' '@$work/zantor.cfg' >'$work/out.txt'"
[ "$(row 0)" = "Scanning ${last:0:71}" ] || fail "80 columns, first row: $(row 0)"
[ "$(row 1 | rstrip)" = "${last:71}" ] || fail "80 columns, second row: $(row 1)"

# 4. The heading on the last row: nothing scrolls, the second part is not written.
run_in_pane 80 10 "printf '\\n\\n\\n\\n\\n\\n\\n\\n\\nScanning '; '$zantor' '@$work/zantor.cfg' >'$work/out.txt'"
[ "$(row 9)" = "Scanning ${last:0:71}" ] || fail "last row: $(cat "$work/screen")"
for r in 0 1 2 3 4 5 6 7 8; do
  [ -z "$(row "$r" | rstrip)" ] || fail "last row: row $r holds: $(row "$r")"
done

# 5. A directory whose name sets the terminal's title and clears the screen: the line
#    shows the name escaped, and the title stays as it was.
esc_name=$'t\e]0;owned\a\e[2Jx'
mkdir -p "$work/esc/tree/$esc_name"
touch "$work/esc/tree/$esc_name/file"
printf 'DBNAME %s/esc/zantor.idx\nSCAN %s/esc/tree/*\n' "$work" "$work" >"$work/esc.cfg"
run_in_pane 132 30 "printf 'Scanning '; '$zantor' '@$work/esc.cfg' >'$work/out.txt'"
expected="Scanning $work/esc/tree/t\\033]0;owned\\007\\033[2Jx/"
[ "$(row 0 | rstrip)" = "$expected" ] || fail "escaped name: the screen shows: $(row 0)"
[ "$(tmux -L "$socket" display-message -p -t zantor '#{pane_title}')" != owned ] ||
  fail "a directory name set the terminal's title"

# 6. A UTF-8 locale and wide characters: on 80 columns the progress line has 71 cells
#    on the heading's row. The name puts a wide character on its last cell, so that
#    character goes on in the next row and the cell stays blank.
prefix="$work/wide/tree/"
room=$((71 - ${#prefix}))
lead=""
[ $((room % 2)) -eq 1 ] || lead="a"
sun=$'\xe6\x97\xa5'
wide_name="$lead"
for _ in $(seq 1 25); do wide_name+="$sun"; done
first=$(((room - ${#lead}) / 2))
mkdir -p "$work/wide/tree/$wide_name"
touch "$work/wide/tree/$wide_name/file"
printf 'DBNAME %s/wide/zantor.idx\nSCAN %s/wide/tree/*\n' "$work" "$work" >"$work/wide.cfg"
run_in_pane 80 24 "printf 'Scanning '; LC_ALL=C.UTF-8 '$zantor' '@$work/wide.cfg' >'$work/out.txt'"
suns() { local out="" i; for ((i = 0; i < $1; i++)); do out+="$sun"; done; printf '%s' "$out"; }
[ "$(row 0 | rstrip)" = "Scanning $prefix$lead$(suns "$first")" ] ||
  fail "wide characters, first row: $(row 0)"
[ "$(row 1 | rstrip)" = "$(suns $((25 - first)))/" ] || fail "wide characters, second row: $(row 1)"

# 7. A checksum pass of one file, read on several threads: the line ends showing it.
mkdir -p "$work/crc/tree"
echo "checksummed" >"$work/crc/tree/the-only-file"
printf 'DBNAME %s/crc/zantor.idx\nSCAN %s/crc/tree/*\nCRCSCAN *\n' "$work" "$work" >"$work/crc.cfg"
run_in_pane 132 30 "'$zantor' '@$work/crc.cfg'"
crc_row=$(grep -n '^Calculating CRC data...$' "$work/screen" | head -1 | cut -d: -f1) || true
[ -n "$crc_row" ] || fail "no checksum heading on the screen: $(cat "$work/screen")"
[ "$(row "$crc_row" | rstrip)" = "Scanning $work/crc/tree/the-only-file" ] ||
  fail "after the checksum pass the line shows: $(row "$crc_row")"

echo "tmux progress line: all checks passed"
