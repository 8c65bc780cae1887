#!/usr/bin/env bash
# The manual page renders without a single warning.
set -euo pipefail
page="$(cd "$(dirname "$0")/../.." && pwd)/man/zantor.1"
command -v groff >/dev/null || { echo "groff is not installed: skipped"; exit 77; }
warnings=$(groff -man -ww -z "$page" 2>&1)
warnings+=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
echo "man/zantor.1 renders cleanly"
