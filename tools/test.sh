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

# The decoders under libFuzzer, for a short while each: any bytes at the image path, any
# bytes given to zantor-dump as a change data file.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DZANTOR_FUZZ=ON -DZANTOR_TESTS=OFF -DZANTOR_WERROR=ON
cmake --build build-fuzz -j"$jobs" --target image_decode_fuzz diffdata_decode_fuzz
build-fuzz/image_decode_fuzz -max_total_time=25 -max_len=4096 -print_final_stats=1
build-fuzz/diffdata_decode_fuzz -max_total_time=15 -max_len=4096 -print_final_stats=1
