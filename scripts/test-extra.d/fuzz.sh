#!/usr/bin/env bash
# Every libFuzzer target from its seed corpus for a bounded time, side by side
# up to the core count; fails on any crash, sanitizer report or leak. Uses the
# sanitizer build scripts/test.sh has just made (build-asan).
#
# The stage fuzzes for about 50 s whatever the core count (BIX_FUZZ_WALL_SECONDS:
# on 15 cores every target runs 50 s at once, on 2 cores 16 s each in three
# rounds). BIX_FUZZ_SECONDS sets the time per target instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIX_FUZZ_WALL_SECONDS=${BIX_FUZZ_WALL_SECONDS:-50} exec bash scripts/fuzz.sh
