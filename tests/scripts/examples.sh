#!/usr/bin/env bash
# Runs every sample configuration of examples/ twice, on a small tree in a temporary
# directory, so that the samples keep working as the program changes; a sample for a whole
# server (one that names no /home/you) is read with --check-config only.
# Each sample names its files below /home/you; that prefix is rewritten into the
# temporary directory, and a sample that names anything outside it fails the test.
set -euo pipefail
zantor="${1:?usage: examples.sh path/to/zantor}"
zantor="$(cd "$(dirname "$zantor")" && pwd)/$(basename "$zantor")"
examples="$(cd "$(dirname "$0")/../../examples" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL $1: $2"
  failures=$((failures + 1))
}

# A small home directory with something for every sample to find.
make_tree() {
  local home="$1"
  mkdir -p "$home"/{Documents,Pictures/2024,Pictures/2025,Music,projects/app/src,projects/app/build,notes,cache,zantor,.config}
  printf 'plan\n' >"$home/Documents/plan.txt"
  printf 'letter\n' >"$home/Documents/letter.odt"
  printf 'jpeg' >"$home/Pictures/2024/beach.jpg"
  cp -p "$home/Pictures/2024/beach.jpg" "$home/Pictures/2025/beach.jpg"
  printf 'thumbs' >"$home/Pictures/2024/Thumbs.db"
  printf 'ogg' >"$home/Music/song.ogg"
  printf 'int main() { return 0; }\n' >"$home/projects/app/src/main.c"
  printf 'int f(void);\n' >"$home/projects/app/src/main.h"
  printf 'obj' >"$home/projects/app/build/main.o"
  printf 'todo\n' >"$home/notes/todo.txt"
  printf 'draft' >"$home/notes/draft.md"
  printf 'cached' >"$home/cache/blob"
  printf 'settings' >"$home/.config/settings"
  # The key of the sample that seals its image: the run's user's alone.
  head -c 32 /dev/urandom >"$home/zantor/seal.key"
  chmod 600 "$home/zantor/seal.key"
}

# Runs one sample in `dir` (with `option` before its "@" argument, when given); the
# output goes to $out, the status to $status.
run_zantor() {
  local dir="$1" cfg="$2" option="${3:-}"
  status=0
  if [ -n "$option" ]; then
    out="$(cd "$dir" && "$zantor" "$option" "@$cfg")" || status=$?
  else
    out="$(cd "$dir" && "$zantor" "@$cfg")" || status=$?
  fi
}

check_run() {
  local name="$1" which="$2"
  [ "$status" -eq 0 ] || fail "$name" "$which run ended with status $status: $out"
  [[ "$out" == *"Exit OK - Errorlevel 0" ]] || fail "$name" "$which run did not end with 'Exit OK - Errorlevel 0': $out"
  # The reader rings the bell for every line it cannot use.
  [[ "$out" != *$'\a'* ]] || fail "$name" "a line of the sample was refused: $out"
  [[ "$out" != *"Error #"* ]] || fail "$name" "$which run reported an error: $out"
}

count=0
for sample in "$examples"/*.cfg; do
  name="$(basename "$sample")"
  # A sample for a whole server names the system's own trees: it is read whole by
  # --check-config, which also opens each SCAN directory, and is not run here (the shipped
  # profile's end-to-end test runs such a configuration over copies of those trees).
  if ! grep -q /home/you "$sample"; then
    status=0
    out="$("$zantor" --check-config "@$sample")" || status=$?
    [ "$status" -eq 0 ] || fail "$name" "--check-config ended with status $status: $out"
    [[ "$out" != *$'\a'* ]] || fail "$name" "a line of the sample was refused: $out"
    count=$((count + 1))
    continue
  fi
  dir="$work/${name%.cfg}"
  home="$dir/home"
  make_tree "$home"
  cfg="$dir/$name"
  sed "s|/home/you|$home|g" "$sample" >"$cfg"

  # Every file the sample names must lie in the temporary directory.
  outside="$(grep -iE '^[[:space:]]*(SCAN|DBNAME|REPORT)[[:space:]]' "$cfg" | grep -v "$home/" || true)"
  if [ -n "$outside" ]; then
    fail "$name" "names a path outside /home/you: $outside"
    continue
  fi

  # A sample that seals its image starts as its comment says: with one reseal, which
  # makes the first sealed image.
  if grep -qiE '^[[:space:]]*SEAL[[:space:]]' "$cfg"; then
    run_zantor "$dir" "$cfg" --reseal
  else
    run_zantor "$dir" "$cfg"
  fi
  check_run "$name" first

  # Something to report on the second run: one file changed, one added, one deleted.
  printf 'changed contents\n' >>"$home/Documents/plan.txt"
  printf 'new\n' >"$home/notes/new.txt"
  rm "$home/Music/song.ogg"
  run_zantor "$dir" "$cfg"
  check_run "$name" second
  count=$((count + 1))
done

[ "$count" -gt 0 ] || fail examples "no sample configuration found in $examples"
if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "$count sample configurations ran twice each"
