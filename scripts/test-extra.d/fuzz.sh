#!/usr/bin/env bash
# CI: every libFuzzer target from its seed corpus for a bounded time (50 s
# each by default, about 5 minutes in all, plus the clang build); fails on any
# crash, sanitizer report or leak. BIX_FUZZ_SECONDS changes the time per target.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIX_FUZZ_SECONDS=${BIX_FUZZ_SECONDS:-50} exec bash scripts/fuzz.sh
