#!/usr/bin/env bash
# Wildcard matcher speed: a pattern of up to 10 stars against a 255-byte path must take
# under a millisecond. Builds bench/work/patmat_bench from bench/patmat_bench.cpp and
# src/text/patmat.cpp (optimised, as the program is), runs it and prints the figures, with
# those of the plain recursive form the program used before (each of its runs stopped
# once it would pass LIMIT seconds, default 20; longer ones are estimated).
#
# Usage: bench/patmat.sh [LIMIT]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work="$root/bench/work"
mkdir -p "$work"
"${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra -I"$root/src" \
  "$root/bench/patmat_bench.cpp" "$root/src/text/patmat.cpp" -o "$work/patmat_bench"
"$work/patmat_bench" "${1:-20}"
