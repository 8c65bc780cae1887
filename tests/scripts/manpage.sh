#!/usr/bin/env bash
# The manual pages render without a single warning, and name the program's version.
set -euo pipefail
man_dir="$(cd "$(dirname "$0")/../.." && pwd)/man"
program="${1:-}"
command -v groff >/dev/null || { echo "groff is not installed: skipped"; exit 77; }
version=""
[ -n "$program" ] && version="$("$program" --version | sed -n 's/^zantor //p')"
status=0
for page in "$man_dir"/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  warnings+=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$(basename "$page"): $warnings"
    status=1
  fi
  if [ -n "$version" ] && ! grep -q "^\.TH .* \"zantor $version\"" "$page"; then
    echo "$(basename "$page"): the .TH line does not name zantor $version"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "$(ls "$man_dir"/*.1 | wc -l) manual pages render cleanly and name zantor $version"
exit "$status"
