#!/usr/bin/env bash
# CI: the tests once more under valgrind's memcheck; any memory error or leak
# fails the run.
#   - every unit test executable runs under valgrind itself (the coin ledger
#     with a shorter game, BIX_LEDGER_COMMANDS);
#   - the tests of the real executable (test_exe, test_faults) run as they
#     are, with BIXBOT pointing at a wrapper that starts bixbot under
#     valgrind, so every bixbot they start is checked (a bot they kill on
#     purpose reports what it found until then);
#   - the end-to-end session (python players against ngircd) is left out: it
#     starts bixbot by its own path.
# The executables run side by side, up to the core count (BIX_VALGRIND_JOBS).
# Uses the build that scripts/test.sh has just made (BIX_VALGRIND_BUILD, by
# default build/), bringing it up to date first.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build=$(realpath -m "${BIX_VALGRIND_BUILD:-build}")
command -v valgrind >/dev/null || { echo "valgrind: not installed" >&2; exit 1; }

cmake -S . -B "$build" -DBIX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No gdb server: its pipes in /tmp would outlive the bots the tests kill.
vg=(valgrind -q --vgdb=no --error-exitcode=97 --leak-check=full --errors-for-leak-kinds=definite,possible
  --suppressions="$repo/scripts/lib/valgrind.supp")

# bixbot under valgrind, started by the name "bixbot" as the tests start it
# (valgrind finds it on PATH and keeps that name as argv[0]).
mkdir -p "$work/bin" "$work/bot-logs"
cat >"$work/bin/bixbot" <<EOF
#!/bin/sh
PATH="$build:\$PATH" exec ${vg[*]} --log-file="$work/bot-logs/bixbot.%p" bixbot "\$@"
EOF
chmod +x "$work/bin/bixbot"

# Each executable's run in a job of its own, side by side up to the core count
# (BIX_VALGRIND_JOBS); each reports when it ends.
. scripts/lib/job-pool.sh
run_one() { # <name> <dir> <command...>
  local name=$1 dir=$2
  shift 2
  local start=$SECONDS status=0
  (cd "$dir" && "$@") >"$work/$name.log" 2>&1 || status=$?
  echo $((SECONDS - start)) >"$work/$name.seconds"
  return "$status"
}
report() { # <name> <status>
  local name=$1 took
  took=$(cat "$work/$name.seconds" 2>/dev/null || echo "?")
  if [ "$2" -eq 0 ]; then
    printf 'valgrind: %-16s ok (%ss)\n' "$name" "$took"
  else
    printf 'valgrind: %-16s FAILED (%ss)\n' "$name" "$took"
    tail -n 80 "$work/$name.log"
    failed=1
  fi
}

failed=0
total=$SECONDS
jobs=${BIX_VALGRIND_JOBS:-$(nproc)}
pool_start "$jobs" report
# The executables of the real bot first: they take longest.
for name in test_faults test_exe; do
  exe=$(ls "$build"/tests/*/"$name" 2>/dev/null | head -n 1)
  [ -n "$exe" ] || continue
  pool_run "$name+bot" run_one "$name+bot" "$(dirname "$exe")" \
    env BIXBOT="$work/bin/bixbot" BIXBOT_BACKUP="$build/bixbot-backup" BIXBOT_ADMIN="$build/bixbot-admin" "$exe"
done
for exe in "$build"/tests/*/test_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  case "$name" in
    test_exe | test_faults) continue ;;
  esac
  pool_run "$name" run_one "$name" "$(dirname "$exe")" env BIX_LEDGER_COMMANDS=1500 "${vg[@]}" "$exe"
done
pool_finish

# What the bots found (killed ones cannot say so by their exit status).
for log in "$work"/bot-logs/bixbot.*; do
  [ -s "$log" ] || continue
  echo "valgrind: bixbot reported errors ($(basename "$log")):"
  cat "$log"
  failed=1
done
bots=$(find "$work/bot-logs" -type f | wc -l)
echo "valgrind: $bots bixbot processes checked; $((SECONDS - total))s in all"
[ "$failed" = 0 ] || { echo "valgrind: FAILED" >&2; exit 1; }
echo "valgrind: all clean"
