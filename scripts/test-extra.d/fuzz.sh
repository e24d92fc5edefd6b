#!/usr/bin/env bash
# Every libFuzzer target from its seed corpus for a bounded time, side by side
# up to the core count; fails on any crash, sanitizer report or leak. The time
# per target is fuzz_seconds (BIX_FUZZ_SECONDS overrides it). Uses the
# sanitizer build scripts/test.sh has just made (build-asan).
set -euo pipefail
cd "$(dirname "$0")/../.."
fuzz_seconds=50
BIX_FUZZ_SECONDS=${BIX_FUZZ_SECONDS:-$fuzz_seconds} exec bash scripts/fuzz.sh
