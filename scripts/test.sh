#!/usr/bin/env bash
# Set-up, a test build under AddressSanitizer + UBSan (or ThreadSanitizer with --tsan), every test.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=address
dir=build/test
if [ "${1:-}" = "--tsan" ]; then sanitize=thread; dir=build/tsan; shift; fi
scripts/setup.sh
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  npm install --prefix tests/browser --no-audit --no-fund --silent >/dev/null
fi
# clang at -O0 compiles the Beast-heavy files several times faster than gcc under the
# sanitizers, and the tests spend their time waiting on sockets, not computing.
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g" -DQM_SANITIZE=$sanitize -DQM_SHARED_LIBS=ON >/dev/null
cmake --build "$dir"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$dir"
exec ctest --output-on-failure -j2 "$@"
