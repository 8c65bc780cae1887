#!/usr/bin/env bash
# The layering rule of src/, as ARCHITECTURE.md draws it, checked from the include lines:
#   vocabulary  entry, status, version, settings, changes, watch, permute: the standard library only
#   seam        platform*.h: the vocabulary and each other
#   helpers     formats, patmat, crc32, display, json: the two layers below and each other
#   modules     every other file but the run's: anything below, and each other
#   the run     run.h, included by the programs' main files and the run sequence alone
# Prints every include that breaks the rule, and fails when there is one.
set -u
src=$(dirname "$0")/../../src
cd "$src" || exit 1

layer() {
  case "${1%.*}" in
    entry | status | version | settings | changes | watch | permute) echo 0 ;;
    platform | platform_*) echo 1 ;;
    formats | patmat | crc32 | display | json) echo 2 ;;
    run | zantor | main | dump_main) echo 4 ;;
    *) echo 3 ;;
  esac
}

bad=0
for file in *.h *.cpp; do
  from=$(layer "$file")
  while IFS= read -r included; do
    to=$(layer "$included")
    ok=1
    if [ "$included" = run.h ]; then
      case "$file" in main.cpp | zantor.cpp) ;; *) ok=0 ;; esac
    elif [ "$to" -gt "$from" ]; then
      ok=0
    fi
    # A vocabulary source may use the separator of the seam; its header may not.
    if [ "$ok" = 0 ] && [ "$from" = 0 ] && [ "$to" = 1 ] && [[ "$file" == *.cpp ]]; then ok=1; fi
    if [ "$ok" = 0 ]; then
      echo "$file (layer $from) includes $included (layer $to)"
      bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
[ "$bad" = 0 ] && echo "ok: every include goes down or across"
exit "$bad"
