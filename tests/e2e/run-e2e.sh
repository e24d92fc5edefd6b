#!/usr/bin/env bash
# The end-to-end session: Debian's ngircd with TLS under a test CA, the real
# bixbot connected to it, python3-irc players (session.py), all inside a
# private network namespace. Everything it starts ends by itself: the server
# and the bot after at most BIX_E2E_MAX_SECONDS, and at once on exit.
#
#   bash tests/e2e/run-e2e.sh BIXBOT WORKDIR
#
# WORKDIR is emptied first and keeps the logs, bix.db and the server's files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/lib/local-ircd.sh"
local_ircd_netns "$0" "$@"

bot=$(realpath "$1")
work=$2
max=${BIX_E2E_MAX_SECONDS:-300}
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")

trap 'local_ircd_stop "$work/ircd"' EXIT
password="bix pass"  # a blank inside: the bot must send it whole
webirc="e2e-webirc"
tls_port=${BIX_E2E_TLS_PORT:-6697}
LOCAL_IRCD_PASSWORD=$password LOCAL_IRCD_WEBIRC=$webirc \
  local_ircd_prepare "$work/ircd" "$tls_port" 6667
local_ircd_start "$work/ircd" "$max"

# A CA the server's certificate does not chain to.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=another CA" -keyout "$work/other-ca.key" -out "$work/other-ca.pem" 2>/dev/null

status=0
/usr/bin/python3 "$here/session.py" --bot "$bot" --work "$work" --ca "$work/ircd/ca.pem" \
  --other-ca "$work/other-ca.pem" --port 6667 --password "$password" --webirc "$webirc" \
  --max-seconds "$max" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- end of the server's log ($work/ircd/ngircd.log) ---" >&2
  tail -n 40 "$work/ircd/ngircd.log" >&2
fi
exit "$status"
