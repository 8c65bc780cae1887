#!/usr/bin/env bash
# CRC-32 kernel speed, the kernel alone: builds bench/work/crc_kernel from
# bench/crc_kernel.cpp and src/codec/crc32.cpp (optimised, as the program is), runs it over a
# buffer in memory (default 1 GiB) on one thread, and prints each kernel's GiB/s and that
# of libdeflate_crc32, with the processor and the load.
#
# Usage: bench/crc_kernel.sh [MiB] [ROUNDS]   (defaults: 1024, 9)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work="$root/bench/work"
mkdir -p "$work"
"${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra -I"$root/src" \
  "$root/bench/crc_kernel.cpp" "$root/src/codec/crc32.cpp" -ldeflate -o "$work/crc_kernel"
grep -m1 'model name' /proc/cpuinfo || true
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
"$work/crc_kernel" "${1:-1024}" "${2:-9}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
