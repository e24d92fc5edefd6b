#!/usr/bin/env bash
# Sets up the machine (missing Debian packages of the run set only: what
# building and running the bot needs), builds bixbot and runs it.
#
#   bash scripts/run.sh [-pass <password>]
#
# When something already listens on 127.0.0.1:6697, this just runs the bot
# (in the current directory, so bix.db is made there) with the arguments given.
# Otherwise it first starts a local IRC server for playing: ngircd with TLS on
# 127.0.0.1:6697 under a test CA and plain IRC on 127.0.0.1:6667, all in
# ./run/ (bix.db is run/bix.db). The bot connects to it, the administrator
# makes it join its first channel, and this prints how to connect and play.
# Ctrl-C stops the bot and the server.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

bash "$repo/scripts/install-deps.sh" run
# The tests and benchmarks of the same build directory need the test set.
tests=()
bash "$repo/scripts/install-deps.sh" --check test || tests=(-DBIX_TESTS=OFF -DBIX_BENCH=OFF)
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
cmake --build "$repo/build" -j"$(nproc)" --target bixbot
bot=$repo/build/bixbot

. "$repo/scripts/lib/local-ircd.sh"
if local_ircd_listening 6697; then
  exec "$bot" "$@"
fi

# The built-in settings the bot was built with.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$repo/build/CMakeCache.txt"; }
nick=$(setting BIX_NICK)
admin_host=$(setting BIX_ADMIN_HOST)
channel=$(setting BIX_PERMITTED_CHANNELS)
channel=${channel%%;*}

if local_ircd_listening 6667; then
  echo "run: port 6667 of 127.0.0.1 is taken; the local server needs it for plain IRC." >&2
  exit 1
fi
run=$repo/run
ircd=$run/ircd
webirc=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
LOCAL_IRCD_PASSWORD="" LOCAL_IRCD_WEBIRC=$webirc local_ircd_prepare "$ircd" 6697 6667
ca=$ircd/ca.pem

bot_pid=""
stop() {
  trap - EXIT INT TERM
  if [ -n "$bot_pid" ] && kill -0 "$bot_pid" 2>/dev/null; then
    kill -TERM "$bot_pid" 2>/dev/null || true
    wait "$bot_pid" 2>/dev/null || true
  fi
  local_ircd_stop "$ircd"
  echo "run: stopped the bot and the local IRC server."
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

local_ircd_start "$ircd"
echo "run: local IRC server up (log: $ircd/ngircd.log)"
(cd "$run" && SSL_CERT_FILE=$ca exec "$bot" "$@") &
bot_pid=$!

/usr/bin/python3 "$repo/scripts/lib/ircplayer.py" join-bot --port 6667 --webirc "$webirc" \
  --host "$admin_host" --bot "$nick" "$channel"

cat <<EOF

  $nick is in $channel on the local IRC server. To play, connect an IRC client:
    irssi:  /connect -tls -tls_cafile $ca localhost 6697
       or:  /connect localhost 6667          (plain, no TLS)
    then:   /join $channel
    and:    #help
  The bot knows a player by nick or by host, and here every client comes from
  127.0.0.1: give each player a loopback address of their own, e.g. irssi
  /connect -host 127.0.0.2 localhost 6667 (then 127.0.0.3, ...).
  The game is kept in $run/bix.db. Ctrl-C stops the bot and the server.

EOF
status=0
wait "$bot_pid" || status=$?
bot_pid=""
exit "$status"
