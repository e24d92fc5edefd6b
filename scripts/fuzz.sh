#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time from its seed corpus, side by
# side up to the number of cores. Fails on any crash, sanitizer report or leak.
# The targets are those of the sanitizer build (scripts/lib/sanitize-build.sh:
# clang++ with AddressSanitizer and UndefinedBehaviorSanitizer), made or
# brought up to date here.
#
#   BIX_FUZZ_SECONDS=60 bash scripts/fuzz.sh   # seconds per target (default 60)
#   BIX_FUZZ_WALL_SECONDS=50 bash scripts/fuzz.sh
#                         # about that long in all: each target gets its share
#                         # of the cores' time, from 15 s to that many seconds
#   BIX_FUZZ_JOBS=1 bash scripts/fuzz.sh       # targets at a time (default: nproc)
#   BIX_FUZZ_BUILD=dir                         # the build directory (default build-asan)
#   BIX_FUZZ_BUILT=1                           # use that build as it is (scripts/test.sh
#                                              # has just made it and runs tests in it)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BIX_FUZZ_JOBS:-$(nproc)}
build=$(realpath -m "${BIX_FUZZ_BUILD:-build-asan}")
targets=(fuzz_irc_line fuzz_irc_client fuzz_options fuzz_int fuzz_time_text fuzz_message_path)
seconds=${BIX_FUZZ_SECONDS:-60}
if [ -z "${BIX_FUZZ_SECONDS:-}" ] && [ -n "${BIX_FUZZ_WALL_SECONDS:-}" ]; then
  wall=$BIX_FUZZ_WALL_SECONDS
  seconds=$((wall * jobs / ${#targets[@]}))
  if [ "$seconds" -lt 15 ]; then seconds=15; fi
  if [ "$seconds" -gt "$wall" ]; then seconds=$wall; fi
fi

if [ "${BIX_FUZZ_BUILT:-0}" != 1 ]; then
  . scripts/lib/sanitize-build.sh
  sanitize_build_configure "$build"
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fuzz_one() { # <target>: its corpus and log under $work
  local t=$1
  mkdir "$work/$t"
  cp -r "tests/fuzz/corpus/${t#fuzz_}"/. "$work/$t"/
  # A crash leaves its input as <build>/crash-* (and in Base64 in the log).
  cd "$build" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ./tests/fuzz/"$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$work/$t" >"$work/$t.log" 2>&1
}
report() { # <target> <status>
  local t=$1 status=$2
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $t: $(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log") executions in ${seconds}s, clean"
  else
    tail -n 60 "$work/$t.log"
    echo "fuzz: $t FAILED" >&2
    failed=1
  fi
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
. scripts/lib/job-pool.sh
failed=0
pool_start "$jobs" report
for t in "${targets[@]}"; do pool_run "$t" fuzz_one "$t"; done
pool_finish
[ "$failed" = 0 ] || { echo "fuzz: FAILED" >&2; exit 1; }
echo "fuzz: all targets ran clean"
