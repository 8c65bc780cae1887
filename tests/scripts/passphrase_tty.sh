#!/usr/bin/env bash
# The passphrase of SIGN's private key on a real terminal: zantor runs in a detached tmux
# pane and the passphrase is typed into it.
#   - zantor --keygen with a passphrase typed twice writes an encrypted private key (0600)
#     and the public key; the passphrase is never echoed.
#   - zantor --accept-all --key KEY asks for it, and signs the baseline with it; a wrong
#     one is refused and nothing is written.
#   - The passphrase is in no file and no output.
# Usage: passphrase_tty.sh ZANTOR_BINARY. Exits 77 (skipped) without tmux.
set -euo pipefail

zantor=$(readlink -f "$1")
if ! command -v tmux >/dev/null 2>&1; then
  echo "tmux is not installed: skipped"
  exit 77
fi

work=$(mktemp -d /tmp/zantor-passphrase-XXXXXX)
socket="zantor-pass-$$"
cleanup() {
  tmux -L "$socket" kill-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

phrase="correct horse $$ battery"
mkdir -p "$work/tree"
echo one >"$work/tree/one"
printf 'DBNAME %s/z.idx\nSCAN %s/tree/*\nBASELINE %s/base.znt\nSIGN %s/pub.pem\nCHANGESTATUS 3\n' \
  "$work" "$work" "$work" "$work" >"$work/z.cfg"

# Runs `command` in a fresh pane, types each of the lines that follow into it when its
# screen shows `prompt`, and leaves the screen in $work/screen and the status in
# $work/status.
run_typing() {
  local prompt=$1 command=$2
  shift 2
  tmux -L "$socket" kill-server >/dev/null 2>&1 || true
  rm -f "$work/status"
  tmux -L "$socket" -f /dev/null new-session -d -s zantor -x 160 -y 40 \
    "cd '$work' && $command; echo \$? >'$work/status'; sleep 600"
  for line in "$@"; do
    local seen=0
    for _ in $(seq 200); do
      if tmux -L "$socket" capture-pane -p -t zantor | grep -c "$prompt" >"$work/count" &&
        [ "$(cat "$work/count")" -gt "$seen" ]; then
        break
      fi
      sleep 0.05
    done
    seen=$(cat "$work/count")
    tmux -L "$socket" send-keys -t zantor -l "$line"
    tmux -L "$socket" send-keys -t zantor Enter
  done
  for _ in $(seq 600); do
    [ -s "$work/status" ] && break
    sleep 0.05
  done
  [ -s "$work/status" ] || fail "did not finish: $command"
  tmux -L "$socket" capture-pane -p -t zantor >"$work/screen"
}

# The key pair, encrypted.
run_typing "Passphrase for the private key\|The same again" \
  "'$zantor' --keygen priv.pem pub.pem" "$phrase" "$phrase"
[ "$(cat "$work/status")" = 0 ] || fail "keygen: $(cat "$work/screen")"
grep -q "Key pair made: the private key priv.pem (encrypted)" "$work/screen" ||
  fail "keygen said: $(cat "$work/screen")"
grep -q -- "-----BEGIN ENCRYPTED PRIVATE KEY-----" "$work/priv.pem" || fail "the key is not encrypted"
[ "$(stat -c %a "$work/priv.pem")" = 600 ] || fail "the private key is not 0600"
grep -q "$phrase" "$work/screen" && fail "the passphrase was echoed"

# A first run, then the first baseline, signed with the key opened by the passphrase.
(cd "$work" && "$zantor" @z.cfg >run1.txt </dev/null) || fail "the first run failed"
grep -q "No baseline" "$work/run1.txt" || fail "first run: $(cat "$work/run1.txt")"
run_typing "Passphrase for priv.pem" "'$zantor' --accept-all --key priv.pem @z.cfg" "wrong $phrase"
[ "$(cat "$work/status")" = 1 ] || fail "a wrong passphrase was taken: $(cat "$work/screen")"
grep -q "cannot be opened with that passphrase" "$work/screen" || fail "$(cat "$work/screen")"
[ -e "$work/base.znt" ] && fail "a baseline was written with a wrong passphrase"
run_typing "Passphrase for priv.pem" "'$zantor' --accept-all --key priv.pem @z.cfg" "$phrase"
[ "$(cat "$work/status")" = 0 ] || fail "accept-all: $(cat "$work/screen")"
grep -q "signed" "$work/screen" || fail "$(cat "$work/screen")"
(cd "$work" && "$zantor" @z.cfg >run2.txt </dev/null) || fail "the signed baseline was refused: $(cat "$work/run2.txt")"
grep -q "Pending since .*: 0" "$work/run2.txt" || fail "run 2: $(cat "$work/run2.txt")"

# The passphrase is nowhere.
if grep -rlF "$phrase" "$work" --exclude=screen; then fail "the passphrase was written"; fi
echo "passphrase on the terminal: keygen, a wrong one refused, accept-all signed"
