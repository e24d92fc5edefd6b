#!/usr/bin/env bash
# The real bixbot on a network with services accounts (InspIRCd linked to
# Anope), or on one without (ngircd), with TLS on loopback, played by
# python3-irc clients (accounts.py), all inside a private network and mount
# namespace. Everything it starts ends with it, and by itself after
# BIX_REALSERVERS_MAX_SECONDS at the latest.
#
#   bash tests/realservers/run-services.sh SCENARIO BIXBOT WORKDIR
#
# SCENARIO is one of accounts.py's. WORKDIR is emptied first and keeps the
# logs, the bot's bix.db and the servers' files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
scenario=$1

if [ "${BIX_REALSERVERS_CHILD:-}" != 1 ]; then
  bot=$(realpath "$2")
  work=$3
  rm -rf "$work"
  mkdir -p "$work"
  work=$(realpath "$work")
  chmod 755 "$work"
  if [ "$scenario" = hybrid_tracked ]; then
    # Fetched (once) outside the private network, which has no way out.
    . "$repo/scripts/lib/ircd-hybrid.sh"
    ircd_hybrid_fetch
    cp -a "$(ircd_hybrid_root)" "$work/hybrid-root"
  fi
  if [ "$(id -u)" -eq 0 ]; then
    BIX_REALSERVERS_CHILD=1 exec unshare --net --mount --propagation private -- \
      bash "$0" "$scenario" "$bot" "$work"
  fi
  BIX_REALSERVERS_CHILD=1 exec unshare --user --map-current-user --keep-caps --net --mount \
    --propagation private -- bash "$0" "$scenario" "$bot" "$work"
fi
unset BIX_REALSERVERS_CHILD
bot=$2
work=$3
ip link set lo up
# A /tmp of the namespace's own, gone with it (services.py keeps the servers'
# files there when run as root).
mount -t tmpfs -o mode=1777 tmpfs /tmp
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
if [ "$scenario" = hybrid_tracked ]; then
  # ircd-hybrid loads its modules from /usr/lib/ircd-hybrid, fixed when it was
  # built: lay the unpacked package over /usr/lib, read-only.
  mount -t overlay overlay -o "lowerdir=$work/hybrid-root/usr/lib:/usr/lib" /usr/lib
fi

. "$repo/scripts/lib/local-ircd.sh"
local_ircd_prepare "$work/pki" >/dev/null

exec /usr/bin/python3 "$here/accounts.py" --scenario "$scenario" --bot "$bot" --work "$work" \
  --pki "$work/pki" --max-seconds "${BIX_REALSERVERS_MAX_SECONDS:-300}"
