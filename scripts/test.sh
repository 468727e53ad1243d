#!/usr/bin/env bash
# Set-up, the release build (warnings as errors), a test build under AddressSanitizer + UBSan (or ThreadSanitizer with --tsan), every test.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=address
dir=build/test
if [ "${1:-}" = "--tsan" ]; then sanitize=thread; dir=build/tsan; shift; fi
scripts/setup.sh --test
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  npm install --prefix tests/browser --no-audit --no-fund --silent >/dev/null
fi
# The release build that scripts/run.sh makes (gcc), with every warning an error: it must
# stay warning-free for a new user.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_WERROR=ON >/dev/null
cmake --build build/release --target quillmere
# clang at -O0 compiles the Beast-heavy files several times faster than gcc under the
# sanitizers, and the tests spend their time waiting on sockets, not computing. Line tables
# are all the sanitizers' reports need (file:line), at a sixth less compile time than -g.
# Shared subsystem libraries: a change to one file relinks one library, not every test.
# Unity files: each folder's shared headers and templates compile once, not once per file.
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DQM_SANITIZE=$sanitize -DQM_SHARED_LIBS=ON \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
cmake --build "$dir"
# The reference speech model's environment (transformers over Debian's torch), where the
# speech tests look for it.
tests/reference/setup_reference.sh "$dir/reference-venv"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$dir"
# Most tests wait on sockets and timers: four at a time keep both cores busy. The tests that
# keep a core busy themselves take two slots (tests/schedule.cmake).
exec ctest --output-on-failure -j4 "$@"
