# A local IRC server for trying and testing bixbot: Debian's ngircd in the
# foreground, listening on 127.0.0.1 only, with TLS under a test CA of its own.
#
# Source this file, then:
#
#   local_ircd_prepare DIR [TLS_PORT [PLAIN_PORT]]
#       Writes into DIR (created if missing):
#         ca.pem              the test CA; give it to TLS clients (SSL_CERT_FILE)
#         ca.key, server.key  private keys (kept only in DIR)
#         server-chain.pem    server certificate (IP:127.0.0.1, DNS:localhost) + CA
#         dhparams.pem        the ffdhe2048 group
#         ngircd.conf, ngircd.motd
#       Ports default to 6697 (TLS) and 6667 (plain). An existing CA and server
#       key in DIR are kept, so clients that trust ca.pem go on trusting it.
#       Settings taken from the environment when set:
#         LOCAL_IRCD_PASSWORD  server password every client must send (default none)
#         LOCAL_IRCD_WEBIRC    WEBIRC password (default "bixlocal"); a client that
#                              sends "WEBIRC <password> <user> <host> <ip>" before
#                              NICK and USER is shown with that host
#
#   local_ircd_start DIR [MAX_SECONDS]
#       Starts ngircd from DIR/ngircd.conf in the background (log in
#       DIR/ngircd.log), waits until both ports listen, sets LOCAL_IRCD_PID and
#       writes it to DIR/ngircd.pid. With MAX_SECONDS the server ends by itself
#       after that long. The terminal's Ctrl-C does not reach the server: stop
#       it with local_ircd_stop. Returns non-zero, with the log on stderr, if the server
#       does not come up.
#
#   local_ircd_stop DIR
#       Stops the server that local_ircd_start started from DIR, by its pid.
#
# Penalties are off (MaxPenaltyTime = 0) and DNS, ident and PAM are off, so
# clients register at once and may send as fast as they like; clients appear
# with their IP address as host.

local_ircd_prepare() {
  local dir=$1 tls_port=${2:-6697} plain_port=${3:-6667}
  local webirc=${LOCAL_IRCD_WEBIRC:-bixlocal} password=${LOCAL_IRCD_PASSWORD:-}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)

  if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/ca.key" ]; then
    rm -f "$dir/server.key" "$dir/server-chain.pem"
    (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
      -out "$dir/ca.key" 2>/dev/null)
    openssl req -x509 -new -key "$dir/ca.key" -out "$dir/ca.pem" -days 3650 \
      -subj "/CN=bixbot local test CA" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  fi
  if [ ! -s "$dir/server.key" ] || [ ! -s "$dir/server-chain.pem" ]; then
    (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
      -out "$dir/server.key" 2>/dev/null)
    openssl req -new -key "$dir/server.key" -subj "/CN=localhost" -out "$dir/server.csr" 2>/dev/null
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -CAcreateserial -days 825 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
    cat "$dir/server.pem" "$dir/ca.pem" >"$dir/server-chain.pem"
    rm -f "$dir/server.csr" "$dir/server.ext" "$dir/server.pem" "$dir/ca.srl"
  fi
  if [ ! -s "$dir/dhparams.pem" ]; then
    openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$dir/dhparams.pem"
  fi
  [ -e "$dir/ngircd.motd" ] || echo "bixbot local test server" >"$dir/ngircd.motd"

  {
    echo "[Global]"
    # Started by root, ngircd switches to "nobody" once it has read its files.
    # Started by anybody else it must be told to stay who it is: inside a user
    # namespace the switch to "nobody" fails and ngircd would exit.
    if [ "$(id -u)" -ne 0 ]; then
      echo "  ServerUID = $(id -u)"
      echo "  ServerGID = $(id -g)"
    fi
    echo "  Name = irc.bix.local"
    echo "  Info = bixbot local test server"
    echo "  Listen = 127.0.0.1"
    echo "  Ports = $plain_port"
    echo "  MotdFile = $dir/ngircd.motd"
    [ -n "$password" ] && echo "  Password = $password"
    echo "[Limits]"
    echo "  MaxPenaltyTime = 0"
    echo "  MaxConnectionsIP = 0"
    echo "  MaxJoins = 0"
    echo "  PingTimeout = 600"
    echo "  PongTimeout = 120"
    echo "[Options]"
    echo "  DNS = no"
    echo "  Ident = no"
    echo "  PAM = no"
    echo "  WebircPassword = $webirc"
    echo "[SSL]"
    echo "  CertFile = $dir/server-chain.pem"
    echo "  KeyFile = $dir/server.key"
    echo "  DHFile = $dir/dhparams.pem"
    echo "  Ports = $tls_port"
  } >"$dir/ngircd.conf"
  echo "$tls_port $plain_port" >"$dir/ports"
}

# True when something listens on TCP port $1 of 127.0.0.1.
local_ircd_listening() {
  [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
}

local_ircd_start() {
  local dir=$1 max=${2:-0} tls_port plain_port i
  dir=$(cd "$dir" && pwd)
  read -r tls_port plain_port <"$dir/ports"
  if [ "$max" -gt 0 ]; then
    timeout --signal=TERM --kill-after=5 "$max" \
      /usr/sbin/ngircd -n -f "$dir/ngircd.conf" >"$dir/ngircd.log" 2>&1 </dev/null &
  else
    # A session of its own, as under timeout (a process group of its own): a
    # Ctrl-C at the terminal reaches the caller only, which stops the server
    # when it is ready to (after the bot has quit).
    setsid /usr/sbin/ngircd -n -f "$dir/ngircd.conf" >"$dir/ngircd.log" 2>&1 </dev/null &
  fi
  LOCAL_IRCD_PID=$!
  echo "$LOCAL_IRCD_PID" >"$dir/ngircd.pid"
  for ((i = 0; i < 100; i++)); do
    if local_ircd_listening "$tls_port" && local_ircd_listening "$plain_port"; then
      return 0
    fi
    if ! kill -0 "$LOCAL_IRCD_PID" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "local-ircd: ngircd did not come up on ports $tls_port and $plain_port; its log:" >&2
  cat "$dir/ngircd.log" >&2
  local_ircd_stop "$dir"
  return 1
}

local_ircd_stop() {
  local dir=$1 pid
  [ -s "$dir/ngircd.pid" ] || return 0
  pid=$(cat "$dir/ngircd.pid")
  rm -f "$dir/ngircd.pid"
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    # wait works only for a child of this shell; otherwise poll.
    wait "$pid" 2>/dev/null || true
    local i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do
      sleep 0.1
      i=$((i + 1))
    done
  fi
  return 0
}

# Runs the calling script again inside a private network namespace with
# loopback up, so servers on 127.0.0.1 touch nothing outside it:
#
#   local_ircd_netns "$0" "$@"    # returns only inside the namespace
#
# As root a network namespace alone; otherwise a user namespace too, mapping
# the caller to itself (ngircd then stays that user).
local_ircd_netns() {
  if [ "${LOCAL_IRCD_NETNS_CHILD:-}" != 1 ]; then
    if [ "$(id -u)" -eq 0 ]; then
      LOCAL_IRCD_NETNS_CHILD=1 exec unshare --net -- bash "$@"
    else
      LOCAL_IRCD_NETNS_CHILD=1 exec unshare --user --map-current-user --keep-caps --net -- bash "$@"
    fi
  fi
  unset LOCAL_IRCD_NETNS_CHILD
  ip link set lo up
}
