#!/usr/bin/env bash
# Sets up the machine (missing Debian packages of the run set only: what
# building and running the bot needs), builds bixbot and runs it in a local
# demo: a local IRC server of its own, the bot in both its channels and the
# players' web page (bixbot-web) beside it.
#
#   bash scripts/run.sh [-pass <password>]
#
# The demo server is ngircd with TLS under a test CA and plain IRC, on free
# ports of 127.0.0.1 (6697 and 6667 when they are free), all in ./run/. It never
# attaches to a server it did not start. The bot is pointed at it with
# BIX_SERVER_ADDRESS, joins its channels by itself (BIX_AUTOJOIN), takes a
# client from 127.0.0.2 for the administrator (BIX_ADMIN_HOST), keeps the game
# in run/bix.db and writes its console log to run/bot.log (the last run's is
# kept as run/bot.log.1). bixbot-web serves run/bix.db on a free port of
# 127.0.0.1 once the bot has joined (its log: run/web.log); the banner gives
# the address. One demo at a time per checkout: a second run says so
# and ends. Ctrl-C stops the bot first, which says QUIT to the server, then the
# server: both run in sessions of their own, so the terminal's Ctrl-C reaches
# this script alone and it stops them in that order (the web page first).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

bash "$repo/scripts/install-deps.sh" run
# The tests and benchmarks of the same build directory need the test set.
tests=()
bash "$repo/scripts/install-deps.sh" --check test || tests=(-DBIX_TESTS=OFF -DBIX_BENCH=OFF)
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
cmake --build "$repo/build" -j"$(nproc)" --target bixbot bixbot-web
bot=$repo/build/bixbot
web=$repo/build/bixbot-web

run=$repo/run
mkdir -p "$run"
# One demo per checkout: its bot owns run/bix.db.
exec {lock}>"$run/demo.lock"
if ! flock -n "$lock"; then
  echo "run: a demo is already running from $repo (ports: $(cat "$run/ircd/ports" 2>/dev/null))." >&2
  echo "run: its bot owns $run/bix.db, which one bot at a time may use: play there, or stop" >&2
  echo "run: it (Ctrl-C in its terminal) and start again." >&2
  exit 1
fi

# The built-in settings the bot was built with.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$repo/build/CMakeCache.txt"; }
nick=$(setting BIX_NICK)
channels=$(setting BIX_PERMITTED_CHANNELS)
IFS=';' read -r -a channel_list <<<"$channels"
admin_ip=127.0.0.2

. "$repo/scripts/lib/local-ircd.sh"
# 6697 and 6667 when both are free, else two ports the kernel hands out.
if local_ircd_listening 6697 || local_ircd_listening 6667; then
  read -r tls_port plain_port < <(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s:
    x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
else
  tls_port=6697 plain_port=6667
fi
ircd=$run/ircd
LOCAL_IRCD_PASSWORD="" local_ircd_prepare "$ircd" "$tls_port" "$plain_port"
ca=$ircd/ca.pem

bot_pid=""
web_pid=""
# Stops the demo's processes whatever ended the script: with its output in a
# pipe (run.sh | tee log), Ctrl-C ends the reader too, so what stop prints may
# go nowhere; the stops never wait on that (SIGPIPE ignored, errors of echo
# ignored).
stop() {
  trap - EXIT INT TERM HUP
  trap '' PIPE
  set +e
  if [ -n "$web_pid" ] && kill -0 "$web_pid" 2>/dev/null; then
    kill -TERM "$web_pid" 2>/dev/null || true
    wait "$web_pid" 2>/dev/null || true
    echo "run: stopped the web page." 2>/dev/null
  fi
  if [ -n "$bot_pid" ] && kill -0 "$bot_pid" 2>/dev/null; then
    # The bot says QUIT and waits for the server to close the connection; the
    # server goes only after that (or after 10 s).
    kill -TERM "$bot_pid" 2>/dev/null || true
    local i=0
    while kill -0 "$bot_pid" 2>/dev/null && [ $i -lt 100 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -KILL "$bot_pid" 2>/dev/null || true
    wait "$bot_pid" 2>/dev/null || true
    echo "run: stopped the bot." 2>/dev/null
  fi
  local_ircd_stop "$ircd"
  echo "run: stopped the local IRC server." 2>/dev/null
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP  # the terminal closed
trap 'exit 141' PIPE # the reader of its output is gone

local_ircd_start "$ircd"
echo "run: local IRC server up on 127.0.0.1, TLS port $tls_port, plain port $plain_port (log: $ircd/ngircd.log)"
[ ! -e "$run/bot.log" ] || mv -f "$run/bot.log" "$run/bot.log.1"
# A session of its own (setsid runs it in place: a background child is no
# group leader), so the terminal's Ctrl-C does not reach it.
(cd "$run" && SSL_CERT_FILE=$ca BIX_SERVER_ADDRESS=127.0.0.1:$tls_port BIX_AUTOJOIN=yes \
  BIX_ADMIN_HOST=$admin_ip exec setsid "$bot" "$@" >"$run/bot.log" 2>&1 </dev/null) &
bot_pid=$!

if ! /usr/bin/python3 "$repo/scripts/lib/ircplayer.py" wait-bot --port "$plain_port" \
  --bot "$nick" "${channel_list[@]}"; then
  echo "run: the bot did not join its channels; its console log ($run/bot.log):" >&2
  tail -n 20 "$run/bot.log" >&2
  exit 1
fi

# The web page, on a port the kernel hands out, once the bot has made and
# migrated the file; its join line names this demo's server.
web_port=$(/usr/bin/python3 -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
(cd "$run" && BIX_WEB_LISTEN=127.0.0.1:$web_port BIX_SERVER_ADDRESS=localhost:$tls_port \
  exec setsid "$web" >"$run/web.log" 2>&1 </dev/null) &
web_pid=$!
for _ in $(seq 50); do
  grep -q "serving bix.db" "$run/web.log" 2>/dev/null && break
  kill -0 "$web_pid" 2>/dev/null || break
  sleep 0.1
done
if grep -q "serving bix.db" "$run/web.log" 2>/dev/null; then
  web_line="The players' web page: http://127.0.0.1:$web_port/ (log: $run/web.log)"
else
  web_line="The web page did not start; its log: $run/web.log"
  web_pid=""
fi

cat <<EOF

  $web_line

  $nick is in ${channel_list[*]} on the local IRC server: localhost (127.0.0.1),
  TLS port $tls_port, plain port $plain_port.

  One address, one player: the bot knows a player by nick or by host, and every
  client connects from 127.0.0.1 unless told otherwise, so two clients of yours
  are one player to the bot ("Who? bix?" when one fights the other). Connect
  each further client from a loopback address of its own, 127.0.0.3, 127.0.0.4, ...
    irssi:    /connect -host 127.0.0.3 -tls -tls_cafile $ca localhost $tls_port
    weechat:  /server add bix3 localhost/$tls_port -ssl -local_hostname=127.0.0.3
              (with its CA set as below)

  To play, connect an IRC client (apt-get install irssi; the game's faces need a
  UTF-8 terminal, e.g. LANG=C.UTF-8):
    irssi:    /connect -tls -tls_cafile $ca localhost $tls_port
       or:    /connect localhost $plain_port          (plain, no TLS)
    weechat:  /set weechat.network.gnutls_ca_user $ca
              /server add bix localhost/$tls_port -ssl
              /connect bix
    then:     /join ${channel_list[0]}
    and:      #help
  To be the administrator, connect from $admin_ip (the bot runs with
  BIX_ADMIN_HOST=$admin_ip): irssi /connect -host $admin_ip localhost $plain_port,
  then e.g. /msg $nick imps PRIVMSG ${channel_list[0]} hello (docs/operating.md).
  The bot's console log: $run/bot.log (tail -f it; the last run's is bot.log.1).
  The game is kept in $run/bix.db. Ctrl-C stops the bot (it says QUIT) and then
  the server.

EOF
status=0
wait "$bot_pid" || status=$?
bot_pid=""
echo "run: the bot ended with status $status; its console log: $run/bot.log" >&2
exit "$status"
