#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite in the development
# preset, again under the address and undefined-behaviour sanitizers, and the concurrency
# tests under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
for preset in dev asan; do
  echo "== $preset: configure, build, test" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== tsan: concurrency tests" >&2
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target concurrency_tests
# The thread sanitizer cannot map its shadow memory with the kernel's widest address
# randomisation; run it with randomisation off for this process tree when possible.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs"
else
  ctest --preset tsan -j "$jobs"
fi
# A short run of every fuzz target; NORVO_FUZZ_SECONDS=0 leaves it out.
fuzz_seconds=${NORVO_FUZZ_SECONDS:-15}
if [[ "$fuzz_seconds" != 0 ]]; then
  echo "== fuzz: ${fuzz_seconds}s per target" >&2
  FUZZ_BUILD_JOBS="$jobs" scripts/fuzz.sh "$fuzz_seconds"
fi
echo "== all tests passed" >&2
