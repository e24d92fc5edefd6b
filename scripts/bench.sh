#!/usr/bin/env bash
# The benchmarks, one command: builds bixbot and the benchmark programs in
# build-bench/ (RelWithDebInfo, as packaged), then
#
#   1. micro-benchmarks of the hot paths (bench/micro_bench.cpp);
#   2. at 100, 10,000, 100,000 and 1,000,000 stored players: the real bixbot against the
#      load driver's TLS server in a private network namespace (start-up,
#      closed-loop latency, pipelined throughput, peak memory), and the floor:
#      the same commands' database work without IRC and TLS (bench/floor.cpp);
#      in several rounds, interleaved, medians reported;
#   3. both journal modes (BIX_JOURNAL_MODE delete and wal) at 100 and 1,000,000
#      players: the bot and the floor; and a backup (bixbot-backup) of the live
#      1,000,000-player file while the bot answers a steady load, in each mode;
#   4. "#ping" through a local ngircd against a responder that does nothing.
#   5. bixbot-web beside the bot at 100 and 1,000,000 players: GET / alone, and
#      the bot's #ping and #send (many players', the command budget off) with
#      and without the page loaded at full speed; then the page's rate beside nginx
#      serving the same bytes, with keep-alive and a connection per request.
#
# and prints a summary. Takes about five minutes (--quick: about one).
#
#   bash scripts/bench.sh            # everything
#   bash scripts/bench.sh --quick    # one short round of each, to see that it runs
#   bash scripts/bench.sh --profile  # where the bot's CPU time goes (perf), at each size
#
# The ngircd stage alone (what docs/performance.md's command cost was measured
# with): bash scripts/bench.sh --ping-stage WORK PLAYERS COUNT, WORK holding
# players-PLAYERS.db; BIX_BENCH_BOT (another bot to measure), BIX_BENCH_JOURNAL
# (delete or wal), BIX_BENCH_STRACE (a file: the bot runs under strace -c -f,
# its counts there) and BIX_BENCH_COMMAND (sent in place of "#ping", e.g.
# "#send p000051 1"; the sender gets coins enough first) apply to it.
#
# Settings from the environment: BIX_BENCH_DIR (where the work directory goes,
# default $TMPDIR or /tmp: the database files live there, so its file system's
# syncs are part of every figure), BENCH_REPS (rounds at each size; default 9,
# 5 and 5), BIX_BENCH_KEEP=1 (keep the work directory: the bots' output, their
# memory maps, the raw result lines).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib/local-ircd.sh"

build=${BIX_BENCH_BUILD:-$repo/build-bench}
bench=$build/bench

# --- the ngircd stage, run by the main part inside its own network namespace
if [ "${1:-}" = "--ping-stage" ]; then
  local_ircd_netns "$0" "$@"
  work=$2 players=$3 count=$4
  ircd=$work/ircd
  LOCAL_IRCD_PASSWORD="" LOCAL_IRCD_WEBIRC=bixlocal local_ircd_prepare "$ircd" 6697 6667 >/dev/null
  local_ircd_start "$ircd" 300
  trap 'local_ircd_stop "$ircd"' EXIT
  botdir=$work/ping-bot
  mkdir -p "$botdir"
  cp "$work/players-$players.db" "$botdir/bix.db"
  who=$(printf '%06d' $((players / 2)))
  command=${BIX_BENCH_COMMAND:-#ping}
  if [ "$command" != "#ping" ]; then
    /usr/bin/python3 -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE players SET coins = 1000000000 WHERE nick = ?", (sys.argv[2],))
db.commit()' "$botdir/bix.db" "p$who"
  fi
  # This build's bot, unpaced and without a command budget: inherited BIX_*
  # settings, PASS and trust paths are dropped, as the load driver drops them.
  bot=${BIX_BENCH_BOT:-$build/bixbot} journal=${BIX_BENCH_JOURNAL:-delete} trace=()
  [ -n "${BIX_BENCH_STRACE:-}" ] && trace=(strace -f -c -o "$BIX_BENCH_STRACE")
  (
    cd "$botdir"
    for v in $(compgen -e); do
      case $v in BIX_* | PASS | SSL_CERT_DIR) unset "$v" ;; esac
    done
    SSL_CERT_FILE=$ircd/ca.pem BIX_SEND_INTERVAL_MS=0 BIX_FLOOD_BURST=0 BIX_JOURNAL_MODE=$journal \
      exec timeout 300 "${trace[@]}" "$bot" >bot.out 2>bot.err
  ) &
  botpid=$!
  /usr/bin/python3 "$repo/scripts/lib/ircplayer.py" join-bot --port 6667 --webirc bixlocal \
    --host admin.example.org --bot vudo '#bix' >/dev/null
  "$bench/bix_ping" --ca "$ircd/ca.pem" --webirc bixlocal --nick "p$who" \
    --host "h$who.players.example" --count "$count" --command "$command" |
    sed "s/^ping /ping players=$players /"
  local_ircd_stop "$ircd"
  trap - EXIT
  wait "$botpid" || { echo "bench: the bot did not end cleanly; see $botdir" >&2; exit 1; }
  exit 0
fi

quick=0 profile=0
[ "${1:-}" = "--quick" ] && quick=1
[ "${1:-}" = "--profile" ] && profile=1
micro_time=0.2
ping_count=2000
# players:closed:pipelined:rounds. The small file's rounds are short and the
# disk's syncs vary the most there, so it gets more of them.
sizes=(100:400:1200:9 10000:400:1200:5 100000:400:1200:5 1000000:400:1200:5)
if [ "$quick" = 1 ]; then
  micro_time=0.02 ping_count=200
  sizes=(100:100:200:1 10000:100:200:1 100000:100:200:1 1000000:100:200:1)
fi

bash "$repo/scripts/install-deps.sh"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBIX_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target bixbot bixbot-backup bix_players bix_micro bix_load bix_floor \
  bix_ping bixbot-web bix_web_load bix_web_rate

base=${BIX_BENCH_DIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$base/bixbench-XXXXXX")
if [ "${BIX_BENCH_KEEP:-0}" = 1 ]; then
  echo "bench: work directory $work (kept)"
else
  trap 'rm -rf "$work"' EXIT
fi
results=$work/results.txt
: >"$results"

if [ "$profile" = 1 ]; then
  # Where the bot's CPU time goes at each size: perf's cpu-clock samples of
  # the bixbot process under the pipelined mix, by object (self time) and by
  # system call (with the kernel's call chains, which perf always unwinds).
  if ! perf record -q -e cpu-clock -o "$work/probe.data" true 2>/dev/null; then
    echo "bench: perf cannot sample here; try valgrind --tool=callgrind on $bench/bix_micro" >&2
    exit 1
  fi
  for s in 100:3000 10000:3000 100000:3000 1000000:3000; do
    IFS=: read -r n piped <<<"$s"
    "$bench/bix_players" "$work/players-$n.db" "$n"
    perf record -q -e cpu-clock -F 10000 -g -o "$work/perf-$n.data" -- "$bench/bix_load" \
      --bot "$build/bixbot" --db "$work/players-$n.db" --players "$n" --work "$work" \
      --closed 10 --pipelined "$piped" --starts 1 >/dev/null
    echo
    echo "=== $n players: the bot's CPU time by object (self) ==="
    perf report -i "$work/perf-$n.data" --no-children --sort comm,dso --stdio -g none 2>/dev/null |
      awk '$2 == "bixbot" { sub("%", "", $1); a[$3] += $1; t += $1 }
           END { for (k in a) if (100 * a[k] / t >= 0.1) printf "  %5.1f%%  %s\n", 100 * a[k] / t, k }' |
      sort -rn
    echo "=== $n players: the bot's CPU time in system calls (inclusive) ==="
    perf report -i "$work/perf-$n.data" --comms bixbot --children --sort sym --stdio -g none \
      --percentage relative 2>/dev/null | awk '$4 ~ /^__x64_sys_/ && $1 + 0 >= 0.1 {
        sub("__x64_sys_", "", $4); printf "  %6s  %s\n", $1, $4 }'
  done
  exit 0
fi

echo
echo "=== micro-benchmarks ==="
BIX_BENCH_DIR=$work "$bench/bix_micro" --benchmark_min_time="$micro_time" 2>/dev/null

echo
echo "=== player files ==="
for s in "${sizes[@]}"; do
  n=${s%%:*}
  "$bench/bix_players" "$work/players-$n.db" "$n"
  printf '%7d players: %s bytes\n' "$n" "$(stat -c %s "$work/players-$n.db")"
done

echo
echo "=== load: bixbot over TLS, and the floor ==="
for s in "${sizes[@]}"; do
  IFS=: read -r n closed piped reps <<<"$s"
  reps=${BENCH_REPS:-$reps}
  for ((r = 1; r <= reps; r++)); do
    echo "players $n, round $r/$reps"
    common=(--db "$work/players-$n.db" --players "$n" --work "$work" --closed "$closed"
      --pipelined "$piped")
    "$bench/bix_load" --bot "$build/bixbot" "${common[@]}" --window 32 >>"$results"
    "$bench/bix_floor" "${common[@]}" --mode store >>"$results"
    "$bench/bix_floor" "${common[@]}" --mode game >>"$results"
  done
done
# Memory as in production, where the bot parses the system's trusted roots.
"$bench/bix_load" --bot "$build/bixbot" --db "$work/players-1000000.db" --players 1000000 \
  --work "$work" --closed 20 --pipelined 80 --starts 1 --system-roots | sed 's/^load /roots /' \
  >>"$results"
# The two floors must run the very same statements.
"$bench/bix_floor" --db "$work/players-100.db" --players 100 --work "$work" --closed 0 \
  --pipelined 1000 --mode store --census | sed -n '/^census/,$p' >"$work/census-store.txt"
"$bench/bix_floor" --db "$work/players-100.db" --players 100 --work "$work" --closed 0 \
  --pipelined 1000 --mode game --census | sed -n '/^census/,$p' >"$work/census-game.txt"
if ! diff <(sed 1s/mode=store// "$work/census-store.txt") \
  <(sed 1s/mode=game// "$work/census-game.txt") >/dev/null; then
  echo "bench: the store floor and the game ran different statements:" >&2
  diff "$work/census-store.txt" "$work/census-game.txt" >&2 || true
  exit 1
fi

echo
echo "=== journal modes: bixbot and the floor at 100 and 1,000,000 players, delete and wal ==="
jreps=${BENCH_REPS:-3}
[ "$quick" = 1 ] && jreps=1
for n in 100 1000000; do
  for ((r = 1; r <= jreps; r++)); do
    for j in delete wal; do
      echo "players $n, $j, round $r/$jreps"
      common=(--db "$work/players-$n.db" --players "$n" --work "$work" --closed 400
        --pipelined 1200 --journal "$j")
      "$bench/bix_load" --bot "$build/bixbot" "${common[@]}" --window 32 --starts 1 |
        sed 's/^load /journal-load /' >>"$results"
      "$bench/bix_floor" "${common[@]}" --mode store | sed 's/^floor /journal-floor /' >>"$results"
    done
  done
done

echo
echo "=== a backup of the live 1,000,000-player file under a steady load of #send, 20 a second ==="
bseconds=20
[ "$quick" = 1 ] && bseconds=3
for ((r = 1; r <= jreps; r++)); do
  for j in delete wal; do
    "$bench/bix_load" --bot "$build/bixbot" --db "$work/players-1000000.db" --players 1000000 \
      --work "$work" --starts 1 --journal "$j" --backup "$build/bixbot-backup" --rate 20 \
      --seconds "$bseconds" | tee -a "$results"
  done
done

echo
echo "=== #ping through ngircd ==="
bash "$0" --ping-stage "$work" 100 "$ping_count" | tee -a "$results"

echo
echo "=== the web page beside the bot, 100 and 1,000,000 players ==="
web_count=2000
[ "$quick" = 1 ] && web_count=200
for n in 100 1000000; do
  for ((r = 1; r <= (quick ? 1 : 3); r++)); do
    "$bench/bix_web_load" --bot "$build/bixbot" --web "$build/bixbot-web" \
      --db "$work/players-$n.db" --players "$n" --work "$work" --count "$web_count" \
      --pages 1000 --clients 4 | tr ' ' '\n' | sed 1d | paste -sd ' ' | sed "s/^/round $r: /"
  done
done

echo
echo "=== the web page's rate beside nginx serving the same bytes, 100 and 1,000,000 players ==="
for n in 100 1000000; do
  echo "$n players:"
  "$bench/bix_web_rate" --web "$build/bixbot-web" --db "$work/players-$n.db" --work "$work" \
    --clients 4 --seconds 3 --rounds "$((quick ? 1 : 3))"
done

echo
/usr/bin/python3 - "$results" <<'EOF'
import collections, statistics, sys

# Rounds in the order run: a load line, then the store floor, then the game.
runs = collections.defaultdict(lambda: collections.defaultdict(list))
ping, roots = [], None
jruns = collections.defaultdict(lambda: collections.defaultdict(list))
backups = []
for line in open(sys.argv[1]):
    kind, *pairs = line.split()
    if kind == "backup-line":  # the backup's own words
        continue
    d = dict(p.split("=", 1) for p in pairs)
    if kind == "ping":
        ping.append(d)
    elif kind.startswith("journal-"):
        jruns[(int(d["players"]), d["journal"])][kind].append(d)
    elif kind == "backup":
        backups.append(d)
    elif kind == "roots":
        roots = d
    else:
        runs[int(d["players"])][kind + ":" + d.get("mode", "bot")].append(d)

def med(ds, field):
    return statistics.median(float(d[field]) for d in ds)

def lat(ds):
    return "%6.2f / %6.2f / %6.2f" % tuple(
        med(ds, f) / 1000 for f in ("lat_median_us", "lat_p95_us", "lat_p99_us"))

print("=== summary: medians of %s rounds ===" % "/".join(
    str(len(r["load:bot"])) for n, r in sorted(runs.items())))
print("throughput, pipelined, commands per second (bot/floor: the median of each round's ratio)")
print("and the CPU time per command, microseconds (kernel time included: the syncs' share too)")
print("%8s %9s %9s %9s %18s %10s %9s %9s" % ("players", "bot", "floor", "game",
                                           "bot/floor [range]", "game/floor", "bot CPU",
                                           "floor CPU"))
for n, r in sorted(runs.items()):
    bot, flo, game = r["load:bot"], r["floor:store"], r["floor:game"]
    ratios = [float(b["pipelined_cps"]) / float(f["pipelined_cps"]) for b, f in zip(bot, flo)]
    gr = [float(g["pipelined_cps"]) / float(f["pipelined_cps"]) for g, f in zip(game, flo)]
    print("%8d %9.0f %9.0f %9.0f %6.2f [%.2f-%.2f] %10.2f %9.0f %9.0f" % (
        n, med(bot, "pipelined_cps"), med(flo, "pipelined_cps"), med(game, "pipelined_cps"),
        statistics.median(ratios), min(ratios), max(ratios), statistics.median(gr),
        med(bot, "pipelined_cpu_us"), med(flo, "pipelined_cpu_us")))
print("\nlatency, closed loop, ms (median / p95 / p99)")
print("%8s %24s %24s" % ("players", "bot", "floor"))
for n, r in sorted(runs.items()):
    print("%8d %24s %24s" % (n, lat(r["load:bot"]), lat(r["floor:store"])))
print("\nthe bot's start-up (ms: fork to NICK; of it, TLS handshake to NICK) and peak memory "
      "(MB: VmHWM at NICK and at the end; RssAnon at the end)")
print("%8s %8s %8s %10s %8s %8s" % ("players", "start", "after", "VmHWM", "VmHWM", "RssAnon"))
print("%8s %8s %8s %10s %8s %8s" % ("", "", "TLS", "at NICK", "end", "end"))
for n, r in sorted(runs.items()):
    bot = r["load:bot"]
    print("%8d %8.2f %8.2f %10.2f %8.2f %8.2f" % (
        n, med(bot, "startup_ms"), med(bot, "startup_after_tls_ms"),
        med(bot, "vmhwm_start_kb") / 1024, med(bot, "vmhwm_kb") / 1024,
        med(bot, "rss_anon_kb") / 1024))
print("with the system's trusted roots as well (%s players): VmHWM %.2f MB at NICK, %.2f MB at the "
      "end; RssAnon %.2f MB" % (roots["players"], float(roots["vmhwm_start_kb"]) / 1024,
                                float(roots["vmhwm_kb"]) / 1024,
                                float(roots["rss_anon_kb"]) / 1024))
if jruns:
    print("\njournal modes, medians of %d rounds: pipelined commands a second (bot / floor),"
          " closed-loop latency ms (median / p99)" % len(next(iter(jruns.values()))["journal-load"]))
    print("%8s %7s %9s %9s %18s" % ("players", "journal", "bot", "floor", "bot latency"))
    for (n, j), r in sorted(jruns.items()):
        bot, flo = r["journal-load"], r["journal-floor"]
        print("%8d %7s %9.0f %9.0f %8.2f / %6.2f" % (
            n, j, med(bot, "pipelined_cps"), med(flo, "pipelined_cps"),
            med(bot, "lat_median_us") / 1000, med(bot, "lat_p99_us") / 1000))
for d in backups:
    print("\nbackup under load (%s players, %s, %s #send a second): p99 %.2f ms without, %.2f ms"
          " during the %.1f s backup (%.2f x; max %.1f ms), the copy at send %s, integrity %s" % (
              d["players"], d["journal"], d["rate"], float(d["without_p99_us"]) / 1000,
              float(d["during_p99_us"]) / 1000, float(d["backup_ms"]) / 1000, float(d["p99_ratio"]),
              float(d["during_max_us"]) / 1000, d["copy_at_send"], d["integrity"]))
for d in ping:
    n = int(d["players"])
    print("\n#ping through ngircd (%d players, the sender at row %d, %s pings), medians: bot %.3f ms,"
          " relay floor %.3f ms, ratio %s\n  p95 %.3f / %.3f ms, p99 %.3f / %.3f ms" % (
              n, n // 2 + 1, d["count"], float(d["bot_median_us"]) / 1000,
              float(d["relay_median_us"]) / 1000, d["ratio_median"],
              float(d["bot_p95_us"]) / 1000, float(d["relay_p95_us"]) / 1000,
              float(d["bot_p99_us"]) / 1000, float(d["relay_p99_us"]) / 1000))
EOF
