#!/usr/bin/env bash
# Sets up, builds and runs every test:
#   1. release build, all tests (unit and end-to-end against the built binaries);
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, all tests;
#   3. ThreadSanitizer build of the concurrency tests;
#   4. a short libFuzzer pass over the decoder, the frame reader and the query parser.
# Each stage ends with CTest's summary; the script stops at the first failure.
# QUILLCAST_STAGES picks stages (default: "release asan tsan fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
FUZZ_SECONDS=${QUILLCAST_FUZZ_SECONDS:-20}

bash scripts/setup.sh

STAGES=" ${QUILLCAST_STAGES:-release asan tsan fuzz} "
stage() { printf '\n==== %s ====\n' "$*"; }
want() { [[ "$STAGES" == *" $1 "* ]]; }

if want release; then
stage "release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUILLCAST_BENCH=OFF >/dev/null
cmake --build build -j"$JOBS"
stage "release tests"
ctest --test-dir build --output-on-failure -j"$JOBS"
fi

# Sanitizer builds trade optimisation for build time: -O1 keeps the checks
# meaningful and the stack traces readable.
SAN_FLAGS=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1")
if want asan; then
stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan "${SAN_FLAGS[@]}" -DQUILLCAST_SANITIZE=ON -DQUILLCAST_BENCH=OFF >/dev/null
cmake --build build-asan -j"$JOBS"
stage "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS"
fi

if want tsan; then
stage "ThreadSanitizer build (concurrency tests)"
cmake -S . -B build-tsan "${SAN_FLAGS[@]}" -DQUILLCAST_TSAN=ON -DQUILLCAST_BENCH=OFF >/dev/null
tsan_targets=$(cd build-tsan && ctest -N -L concurrency | sed -n 's/^ *Test *#[0-9]*: //p')
if [ -n "$tsan_targets" ]; then
  # shellcheck disable=SC2086
  cmake --build build-tsan -j"$JOBS" --target $tsan_targets
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L concurrency
fi
fi

if want fuzz; then
stage "fuzzing (${FUZZ_SECONDS}s per target)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz "${SAN_FLAGS[@]}" \
  -DQUILLCAST_FUZZ=ON -DQUILLCAST_TESTS=OFF -DQUILLCAST_BENCH=OFF >/dev/null
fuzz_targets=()
for src in quillcast-core/fuzz/*_fuzz.cpp quillcast-server/fuzz/*_fuzz.cpp; do
  [ -e "$src" ] && fuzz_targets+=("$(basename "$src" .cpp)")
done
if [ "${#fuzz_targets[@]}" -gt 0 ]; then
  cmake --build build-fuzz -j"$JOBS" --target "${fuzz_targets[@]}"
  for t in "${fuzz_targets[@]}"; do
    corpus_src=$(ls -d quillcast-*/fuzz/corpus/"$t" 2>/dev/null | head -1 || true)
    work=build-fuzz/corpus/$t
    mkdir -p "$work"
    [ -n "$corpus_src" ] && cp -r "$corpus_src"/. "$work"/
    echo "fuzzing $t"
    build-fuzz/bin/"$t" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$work" 2>&1 | tail -n 12
  done
fi
fi

stage "all stages passed"
