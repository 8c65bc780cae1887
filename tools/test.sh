#!/usr/bin/env bash
# Builds everything and runs every test: once in a normal build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
export CTEST_OUTPUT_ON_FAILURE=1
jobs=$(nproc)

cmake -S . -B build -DZANTOR_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs"

cmake -S . -B build-asan -DZANTOR_SANITIZE=ON -DZANTOR_WERROR=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -j"$jobs"
