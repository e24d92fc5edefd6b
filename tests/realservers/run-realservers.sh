#!/usr/bin/env bash
# The real bixbot on a real IRC server of Debian's (ngircd, ircd-hybrid or
# InspIRCd) with TLS on loopback, played by python3-irc clients (play.py), all
# inside a private network and mount namespace. Everything it starts ends with
# it, and by itself after BIX_REALSERVERS_MAX_SECONDS at the latest.
#
#   bash tests/realservers/run-realservers.sh SERVER SCENARIO BIXBOT WORKDIR
#
# SERVER is ngircd, hybrid or inspircd; SCENARIO one of play.py's (python3
# play.py --list). WORKDIR is emptied first and keeps the logs, the bot's bix.db
# and the server's files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
server=$1
scenario=$2

if [ "${BIX_REALSERVERS_CHILD:-}" != 1 ]; then
  bot=$(realpath "$3")
  work=$4
  rm -rf "$work"
  mkdir -p "$work"
  work=$(realpath "$work")
  if [ "$server" = hybrid ]; then
    # Fetched (once) outside the private network, which has no way out.
    . "$repo/scripts/lib/ircd-hybrid.sh"
    ircd_hybrid_fetch
    cp -a "$(ircd_hybrid_root)" "$work/hybrid-root"
  fi
  # The servers drop to nobody when started by root; they must reach their
  # files below WORKDIR.
  chmod 755 "$work"
  if [ "$(id -u)" -eq 0 ]; then
    BIX_REALSERVERS_CHILD=1 exec unshare --net --mount --propagation private -- \
      bash "$0" "$server" "$scenario" "$bot" "$work"
  fi
  BIX_REALSERVERS_CHILD=1 exec unshare --user --map-current-user --keep-caps --net --mount \
    --propagation private -- bash "$0" "$server" "$scenario" "$bot" "$work"
fi
unset BIX_REALSERVERS_CHILD
bot=$3
work=$4
ip link set lo up
# A /tmp of the namespace's own, gone with it (ircds.py keeps the servers'
# files there when run as root).
mount -t tmpfs -o mode=1777 tmpfs /tmp
# Every resolver look-up goes to play.py's DNS responder on 127.0.0.1.
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
if [ "$server" = hybrid ]; then
  # ircd-hybrid loads its modules from /usr/lib/ircd-hybrid, fixed when it was
  # built: lay the unpacked package over /usr/lib, read-only.
  mount -t overlay overlay -o "lowerdir=$work/hybrid-root/usr/lib:/usr/lib" /usr/lib
fi

. "$repo/scripts/lib/local-ircd.sh"
local_ircd_prepare "$work/pki" >/dev/null

exec /usr/bin/python3 "$here/play.py" --server "$server" --scenario "$scenario" --bot "$bot" --work "$work" \
  --pki "$work/pki" --hybrid-root "$work/hybrid-root" \
  --max-seconds "${BIX_REALSERVERS_MAX_SECONDS:-600}"
