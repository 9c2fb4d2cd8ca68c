#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the normal build (build/) and its whole test suite;
#   2. the same build with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/);
#   3. the libFuzzer targets for a short bounded time (build-fuzz/, clang-14).
# Every test run happens in a network namespace of its own with only loopback up.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTINE_SANITIZE=ON -DOSTINE_BENCHMARKS=OFF
CC=clang-14 CXX=clang++-14 configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTINE_FUZZ=ON

status=0
for dir in build build-asan build-fuzz; do
  echo "== tests in $dir"
  scripts/in-netns.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 || status=1
done
exit $status
