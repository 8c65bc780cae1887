#!/usr/bin/env bash
# Builds everything and runs every test: once in a normal build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer (with the C++ library's own checks,
# _GLIBCXX_ASSERTIONS), once under ThreadSanitizer.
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

# ThreadSanitizer: the walk's helpers, the checksum pool and the image loader run on
# threads. Every test runs here, not only the unit and platform tests: the end-to-end
# tests and the scripts drive the real program, whose threads meet the real platform,
# and they add only about five minutes to this build on two cores. The scripts that
# limit the address space, and the package, skip themselves here. Each process writes
# its reports to a file of its own, so that none is missed where a test does not look at
# the exit status (a killed run, a program expected to fail).
rm -rf build-tsan/tsan-reports
mkdir -p build-tsan/tsan-reports
cmake -S . -B build-tsan -DZANTOR_TSAN=ON -DZANTOR_WERROR=ON
cmake --build build-tsan -j"$jobs"
tsan_status=0
TSAN_OPTIONS="log_path=$PWD/build-tsan/tsan-reports/report second_deadlock_stack=1" \
  ctest --test-dir build-tsan -j"$jobs" || tsan_status=$?
if compgen -G "build-tsan/tsan-reports/report*" >/dev/null; then
  cat build-tsan/tsan-reports/report*
  echo "ThreadSanitizer reported the faults above" >&2
  tsan_status=1
fi
[ "$tsan_status" -eq 0 ] || exit "$tsan_status"

# The decoders under libFuzzer, for a short while each: any bytes at the image path, any
# bytes given to zantor-dump as a change data file.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DZANTOR_FUZZ=ON -DZANTOR_TESTS=OFF -DZANTOR_WERROR=ON
cmake --build build-fuzz -j"$jobs" --target image_decode_fuzz image_fuzz_seeds diffdata_decode_fuzz
# Images with and without the extension as seeds; what the fuzzer finds goes to the corpus.
mkdir -p build-fuzz/image-corpus build-fuzz/image-seeds
build-fuzz/image_fuzz_seeds build-fuzz/image-seeds
build-fuzz/image_decode_fuzz -max_total_time=25 -max_len=4096 -print_final_stats=1 \
  build-fuzz/image-corpus build-fuzz/image-seeds
build-fuzz/diffdata_decode_fuzz -max_total_time=15 -max_len=4096 -print_final_stats=1
