#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time from its seed
# corpus. Fails on any crash, sanitizer report or leak.
#
#   BIX_FUZZ_SECONDS=60 bash scripts/fuzz.sh     # seconds per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${BIX_FUZZ_SECONDS:-60}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBIX_FUZZ=ON -DBIX_TESTS=OFF -DBIX_BENCH=OFF -DBIX_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
targets=(fuzz_irc_line fuzz_irc_client fuzz_options fuzz_int fuzz_time_text fuzz_message_path)
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"
summary=()
for t in "${targets[@]}"; do
  corpus_seed="tests/fuzz/corpus/${t#fuzz_}"
  work=$(mktemp -d)
  log="$work.log"
  cp -r "$corpus_seed"/. "$work"/
  echo "--- $t: ${seconds}s"
  # A crash leaves its input as build-fuzz/crash-* (and in Base64 in the log).
  if ! (cd build-fuzz && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ./tests/fuzz/"$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "$work" >"$log" 2>&1); then
    tail -n 60 "$log"
    echo "fuzz: $t failed" >&2
    rm -rf "$work" "$log"
    exit 1
  fi
  tail -n 8 "$log"
  summary+=("$t: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") executions")
  rm -rf "$work" "$log"
done
printf 'fuzz: %s\n' "${summary[@]}"
echo "fuzz: all targets ran clean"
