#!/usr/bin/env bash
# Sets up the machine (missing Debian packages only), builds bixbot with
# warnings as errors and runs every test: the unit and end-to-end tests, then
# the same tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   BIX_QUICK=1 bash scripts/test.sh   # developer loop: the first build only
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
stage() { printf '\n=== %s ===\n' "$*"; }

stage "build (RelWithDebInfo, -Werror)"
cmake -S . -B build -DBIX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
stage "tests"
ctest --test-dir build --output-on-failure -j"$jobs"

[ "${BIX_QUICK:-0}" = 1 ] && exit 0

stage "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DBIX_WERROR=ON -DBIX_SANITIZE=ON -DBIX_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
stage "tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

for extra in scripts/test-extra.d/*.sh; do
  [ -e "$extra" ] || continue
  stage "$(basename "$extra" .sh)"
  bash "$extra"
done
stage "all tests passed"
