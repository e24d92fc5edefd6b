#!/usr/bin/env bash
# Sets up the machine (missing Debian packages of the test set only), builds
# bixbot with warnings as errors and runs every test, stage by stage:
#   deps              scripts/install-deps.sh test, after a check that this
#                     machine can make private mounts (not in a plain chroot)
#   build, tests      g++, RelWithDebInfo: the unit, fault, end-to-end and
#                     real-server tests
#   sanitize-build    clang++ with AddressSanitizer and UndefinedBehaviorSanitizer
#                     (scripts/lib/sanitize-build.sh), the fuzz targets included
#   sanitize-tests    the same tests once more in that build
#   waiting-tests+fuzz
#                     the tests labelled "waits" of both builds at once (the
#                     real-server scenarios and the lock tests, which spend
#                     their time on the servers' pacing, pings, restarts and
#                     held locks, not on a core, so they run side by side,
#                     many per core), and beside them, in the time they leave
#                     the cores, the libFuzzer targets (scripts/fuzz.sh, about
#                     60 s in all, at the idle scheduling class)
#   then each scripts/test-extra.d/*.sh: package, valgrind, ...
# It ends with one line per stage and its time, and the verdict; it stops at
# the first stage that fails (exit status 1).
#
#   BIX_QUICK=1 bash scripts/test.sh   # developer loop: deps, build and tests
#                                      # (the waiting ones included) only
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
waiting_jobs=$((jobs * 8))

# The real-server tests and the package stage make private mounts (unshare -m
# --propagation private), which needs / to be a mount point: in a plain chroot
# it is not, and they would fail late. Say so at once.
stage_deps() {
  if [ "$(id -u)" -eq 0 ] && ! err=$(unshare -m --propagation private true 2>&1); then
    echo "test: this machine cannot make private mounts ($err): / is not a mount point, as in a" >&2
    echo "test: plain chroot. Bind-mount the root on itself before entering it:" >&2
    echo "test:   mount --bind ROOT ROOT && chroot ROOT   (or use unshare -m, systemd-nspawn)" >&2
    return 1
  fi
  bash scripts/install-deps.sh test
}
# The benchmarks are built only to keep them compiling (scripts/bench.sh makes
# its own build to measure with), so their own code at -O1 -g1.
stage_build() {
  cmake -S . -B build -DBIX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBIX_TESTS=ON -DBIX_BENCH=ON -DBIX_BENCH_CXX_FLAGS="-O1 -g1" >/dev/null
  cmake --build build -j"$jobs"
}
sanitizer_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
ctest_working() { ctest --test-dir "$1" --output-on-failure -LE waits -j"$jobs"; }
ctest_waiting() { ctest --test-dir "$1" --output-on-failure -L waits -j"$waiting_jobs"; }
stage_tests() {
  ctest_working build
  [ "${BIX_QUICK:-0}" != 1 ] || ctest_waiting build
}
stage_sanitize_build() {
  . scripts/lib/sanitize-build.sh
  sanitize_build_configure build-asan
  cmake --build build-asan -j"$jobs"
}
stage_sanitize_tests() {
  export "${sanitizer_env[@]}"
  ctest_working build-asan
}
# Both builds' waiting tests and the fuzz targets side by side. The fuzzers
# run at the idle scheduling class: they get only the time the waiting tests
# leave, so the tests' timing is as if they ran alone. Each run's output
# stays whole (the sanitizer run's and the fuzzers' are printed after the
# other's), and the stage fails if any of them does.
stage_waiting_tests_and_fuzz() {
  local out status=0 asan_status=0 fuzz_status=0
  out=$(mktemp -d)
  trap 'rm -rf "$out"' RETURN
  (export "${sanitizer_env[@]}" && ctest_waiting build-asan) >"$out/asan.log" 2>&1 &
  local asan=$!
  BIX_FUZZ_BUILT=1 BIX_FUZZ_WALL_SECONDS=${BIX_FUZZ_WALL_SECONDS:-60} \
    chrt --idle 0 bash scripts/fuzz.sh >"$out/fuzz.log" 2>&1 &
  local fuzz=$!
  ctest_waiting build || status=$?
  wait "$asan" || asan_status=$?
  wait "$fuzz" || fuzz_status=$?
  printf '\n--- the sanitizer build ---\n'
  cat "$out/asan.log"
  printf '\n--- fuzz ---\n'
  cat "$out/fuzz.log"
  [ "$status" -eq 0 ] && [ "$asan_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ]
}
stage_extra() { bash "$1"; }

# The plan: a name, a function and its argument per stage.
names=() funcs=() args=()
plan() { names+=("$1") funcs+=("$2") args+=("${3:-}"); }
plan deps stage_deps
plan build stage_build
plan tests stage_tests
if [ "${BIX_QUICK:-0}" != 1 ]; then
  plan sanitize-build stage_sanitize_build
  plan sanitize-tests stage_sanitize_tests
  plan waiting-tests+fuzz stage_waiting_tests_and_fuzz
  for extra in scripts/test-extra.d/*.sh; do
    [ -e "$extra" ] || continue
    plan "$(basename "$extra" .sh)" stage_extra "$extra"
  done
fi

results=() times=()
summary() {
  printf '\n=== summary ===\n'
  local i
  for i in "${!names[@]}"; do
    if [ "$i" -lt ${#results[@]} ]; then
      printf '  %-18s %6ss  %s\n' "${names[$i]}" "${times[$i]}" "${results[$i]}"
    else
      printf '  %-18s %6s   %s\n' "${names[$i]}" "-" "not run"
    fi
  done
}

total=$SECONDS
for i in "${!names[@]}"; do
  printf '\n=== %s ===\n' "${names[$i]}"
  start=$SECONDS
  # A stage runs in a subshell of its own with errexit in force, so its first
  # failing command ends it (under "|| status=$?" errexit would be off).
  set +e
  (
    set -e
    "${funcs[$i]}" ${args[$i]:+"${args[$i]}"}
  )
  status=$?
  set -e
  times+=($((SECONDS - start)))
  if [ "$status" -eq 0 ]; then
    results+=(ok)
  else
    results+=("FAILED (exit status $status)")
    summary
    echo "test: FAILED at stage ${names[$i]}, after $((SECONDS - total))s"
    exit 1
  fi
done
summary
echo "test: all ${#names[@]} stages passed in $((SECONDS - total))s"
