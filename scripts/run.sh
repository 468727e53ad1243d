#!/usr/bin/env bash
# Set-up, release build, then the back end with its defaults (extra arguments are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target quillmere
exec build/release/quillmere "$@"
