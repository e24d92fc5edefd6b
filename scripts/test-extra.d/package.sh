#!/usr/bin/env bash
# Builds the Debian packages from debian/ with dpkg-buildpackage in a
# throwaway copy of this machine (an overlay of / in a mount namespace of its
# own: scripts/lib/throwaway-root.sh), with the build dependencies that
# debian/control names; checks them with lintian --pedantic and their
# contents; then boots another throwaway copy with systemd as its PID 1
# (systemd-nspawn -b, a network of its own), installs the packages there and
# checks the units through systemctl and journalctl against a local ngircd
# with a test CA, runs the packages' autopkgtest inside it, and powers it off.
# This machine's own dpkg database, units and files are never touched.
#
# The build directory, build-package/ (BIX_PACKAGE_BUILD), keeps the compiled
# objects between runs, so a second run recompiles only what changed; it
# starts afresh when the compiler, the build flags or debian/rules change.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
cache=$(realpath -m "${BIX_PACKAGE_BUILD:-build-package}")

say() { printf 'package: %s\n' "$*"; }
fail() { printf 'package: FAIL: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root: the packages are built and installed in throwaway roots (unshare -m, overlayfs)"
for tool in dpkg-buildpackage dh dpkg-deb lintian unshare nsenter systemd-nspawn; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh test)"
done
. scripts/lib/throwaway-root.sh

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)

# --- build ---------------------------------------------------------------------
# The objects are kept while what made them stays the same.
mkdir -p "$cache"
key=$( (g++ --version; DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags; cat debian/rules) | sha256sum | cut -c1-16)
[ "$(cat "$cache/key" 2>/dev/null)" = "$key" ] || rm -rf "$cache/obj"
echo "$key" >"$cache/key"
rm -rf "$cache/src" "$cache/in"
mkdir -p "$cache/src/bixbot" "$cache/obj" "$cache/in"
# The tree as it is (the tested build's), without build directories; file
# times are kept, so the kept objects of unchanged files stay valid.
tar -C "$repo" --exclude='./build*' --exclude=./run --exclude=./.git -cf - . | tar -C "$cache/src/bixbot" -xf -
cat >"$cache/in/build.sh" <<'EOF'
set -euo pipefail
cd /out/src/bixbot
if ! dpkg-checkbuilddeps 2>/dev/null; then
  echo "package: installing the build dependencies of debian/control in the throwaway root"
  apt-get build-dep -y -qq ./ >/dev/null
fi
dpkg-checkbuilddeps
BIX_DEB_BUILD_DIR=/out/obj DEB_BUILD_OPTIONS="parallel=$(nproc)" \
  dpkg-buildpackage -us -uc -b -nc >/out/build.log 2>&1 ||
  { tail -n 40 /out/build.log >&2; exit 1; }
EOF
say "building bixbot $version with dpkg-buildpackage in a throwaway root"
start=$SECONDS
THROWAWAY_ROOT_IN=$cache/in THROWAWAY_ROOT_OUT=$cache throwaway_root_run bash /in/build.sh ||
  fail "dpkg-buildpackage failed (log: $cache/build.log)"
say "built in $((SECONDS - start)) s: $(cd "$cache/src" && echo *.deb)"
bot_deb=$cache/src/bixbot_${version}_$arch.deb
web_deb=$cache/src/bixbot-web_${version}_$arch.deb
[ -f "$bot_deb" ] && [ -f "$web_deb" ] || fail "no bixbot and bixbot-web packages in $cache/src"

# --- lintian: no tag at all but those overridden with their reason -----------
lintian_out=$(lintian --pedantic --fail-on error,warning,info,pedantic "$cache/src/bixbot_${version}_$arch.changes" 2>&1 |
  grep -v '^running with root privileges' || true)
[ -z "$lintian_out" ] || fail "lintian --pedantic: $lintian_out"
say "lintian --pedantic: no tag (the overridden ones have their reasons in debian/*.lintian-overrides)"

# --- the packages' contents and control data -----------------------------------
for deb in "$bot_deb" "$web_deb"; do
  depends_names=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | awk '{ print $1 }')
  for lib in libc6 libstdc++6 libsqlite3-0 libfmt9 libutf8proc2; do
    grep -qxF "$lib" <<<"$depends_names" || fail "$(basename "$deb"): Depends lacks $lib"
  done
done
bot_depends=$(dpkg-deb -f "$bot_deb" Depends)
grep -q libssl3 <<<"$bot_depends" || fail "bixbot: Depends lacks libssl3: $bot_depends"
! grep -q libmicrohttpd <<<"$bot_depends" || fail "bixbot depends on the web page's library: $bot_depends"
grep -q libmicrohttpd12 <<<"$(dpkg-deb -f "$web_deb" Depends)" || fail "bixbot-web: Depends lacks libmicrohttpd12"
bot_files=$(dpkg-deb -c "$bot_deb")
web_files=$(dpkg-deb -c "$web_deb")
for f in /usr/bin/bixbot /usr/bin/bixbot-backup /usr/bin/bixbot-admin /lib/systemd/system/bixbot.service \
  /lib/systemd/system/bixbot-backup.service /lib/systemd/system/bixbot-backup.timer /etc/bixbot/bixbot.env \
  /usr/share/man/man1/bixbot.1.gz /usr/share/man/man1/bixbot-backup.1.gz \
  /usr/share/man/man1/bixbot-admin.1.gz /usr/share/doc/bixbot/operating.md \
  /usr/share/doc/bixbot/copyright /usr/share/doc/bixbot/changelog.gz; do
  grep -q " \.$f\( -> .*\)\?\$" <<<"$bot_files" || fail "bixbot lacks $f"
done
for f in /usr/bin/bixbot-web /lib/systemd/system/bixbot-web.service /etc/bixbot/bixbot-web.env \
  /usr/share/man/man1/bixbot-web.1.gz /usr/share/doc/bixbot-web/copyright; do
  grep -q " \.$f\$" <<<"$web_files" || fail "bixbot-web lacks $f"
done
! grep -q 'bixbot-web' <<<"$(grep -v 'usr/share/man/man1/bixbot.1.gz\|doc/bixbot/' <<<"$bot_files")" ||
  fail "bixbot ships the web page's files: $(grep bixbot-web <<<"$bot_files")"
grep -Eq '^-rw------- root/root .* \./etc/bixbot/bixbot\.env$' <<<"$bot_files" ||
  fail "/etc/bixbot/bixbot.env is not root's with mode 0600 in the package"
conffiles=$(dpkg-deb --ctrl-tarfile "$bot_deb" | tar -xOf - ./conffiles)
grep -qx /etc/bixbot/bixbot.env <<<"$conffiles" || fail "/etc/bixbot/bixbot.env is not a conffile"
say "contents: bixbot with the bot, the backup and the admin tool, bixbot-web with the page; the env file root's, mode 0600, a conffile"

# --- booted: the units under systemd ---------------------------------------------
cp "$bot_deb" "$web_deb" "$cache/in/"
cp scripts/lib/local-ircd.sh "$cache/in/"
cp -a "$cache/src/bixbot" "$cache/in/src"
cat >"$cache/in/booted.sh" <<'EOF'
set -euo pipefail
say() { printf 'package: %s\n' "$*"; }
fail() {
  printf 'package: FAIL: %s\n' "$*" >&2
  systemctl status --no-pager bixbot bixbot-web bixbot-backup >&2 || true
  journalctl -n 60 --no-pager -u bixbot -u bixbot-web -u bixbot-backup >&2 || true
  exit 1
}
# systemctl, its failure a fail (with the units' journal), not a silent end.
ctl() { systemctl "$@" || fail "systemctl $*: failed"; }
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
show() { systemctl show -P "$2" "$1"; }
state=/var/lib/private/bixbot
watch=/run/watch.log

[ "$(cat /proc/1/comm)" = systemd ] || fail "PID 1 is $(cat /proc/1/comm), not systemd"
apt-get install -y -qq /in/bixbot_*.deb /in/bixbot-web_*.deb >/dev/null 2>&1 ||
  dpkg -i /in/bixbot_*.deb /in/bixbot-web_*.deb >/dev/null
for unit in bixbot.service bixbot-web.service bixbot-backup.timer; do
  [ "$(systemctl is-enabled "$unit")" = disabled ] || fail "$unit is $(systemctl is-enabled "$unit") after the install"
  ! systemctl -q is-active "$unit" || fail "$unit runs after the install"
done
say "booted (PID 1 systemd); installed: bixbot, bixbot-web; no unit enabled or started"

for unit in bixbot.service bixbot-web.service bixbot-backup.service; do
  exposure=$(systemd-analyze security --no-pager "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security gave no level for $unit"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "$unit: exposure $exposure, above 2.0"
  say "systemd-analyze security $unit: $exposure"
done

# Where the kernel lets this container make no user namespace (a chroot
# around it), PrivateUsers= cannot be set up and every unit would fail at
# its start: they run without it for these checks (a runtime drop-in, gone
# with the container), and the stage says so.
if ! unshare -U true 2>/dev/null; then
  for unit in bixbot bixbot-web bixbot-backup; do
    mkdir -p "/run/systemd/system/$unit.service.d"
    printf '[Service]\nPrivateUsers=no\n' >"/run/systemd/system/$unit.service.d/no-user-namespace.conf"
  done
  systemctl daemon-reload
  say "no user namespace can be made here (a chroot around this root?): the units run with PrivateUsers=no for these checks"
fi

# A local ngircd with a test CA; the bot trusts the CA through a drop-in.
. /in/local-ircd.sh
LOCAL_IRCD_PASSWORD="" local_ircd_prepare /run/ircd 6697 6667 >/dev/null
local_ircd_start /run/ircd 280 >/dev/null
install -m 0644 /run/ircd/ca.pem /etc/bixbot/test-ca.pem
mkdir -p /etc/systemd/system/bixbot.service.d
printf '[Service]\nEnvironment=SSL_CERT_FILE=/etc/bixbot/test-ca.pem\n' >/etc/systemd/system/bixbot.service.d/test-ca.conf
echo 'BIX_METRICS_FILE=/run/bixbot/bixbot.prom' >>/etc/bixbot/bixbot.env
systemctl daemon-reload
setsid /in/src/debian/tests/irc-watch 6667 "$watch" 270 </dev/null >/dev/null 2>&1 &
wait_for 100 grep -qs ' 366 watcher #bix ' "$watch" || fail "the watcher did not join #bix"

# READY: systemctl start returns once the bot is registered and in its channels.
ctl start bixbot
grep -q '^:vudo![^ ]* JOIN :\?#bix$' "$watch" || fail "systemctl start returned before the bot joined #bix"
status=$(systemctl status --no-pager bixbot | sed -n 's/^ *Status: //p')
[ "$status" = '"vudo on 127.0.0.1:6697 in #bix #bixcasino"' ] || fail "systemctl status shows Status: $status"
wait_for 100 grep -q '^:vudo![^ ]* PRIVMSG #bix :.*beef' "$watch" || fail "the bot did not answer #ping"
say "systemctl start returned after READY (the bot in #bix); Status: $status; #ping answered"
! journalctl -b -u bixbot --no-pager | grep -q '127\.0\.0\.5' || fail "the journal holds the player's host 127.0.0.5"
say "the journal with the packaged env file holds no player's host"

# Metrics a collector of another user reads, linked as the operator's guide says.
wait_for 100 test -s /run/bixbot/bixbot.prom || fail "no metrics file /run/bixbot/bixbot.prom"
[ ! -L /run/bixbot ] || fail "/run/bixbot is a link to $(readlink /run/bixbot)"
mkdir -p /var/lib/prometheus/node-exporter
ln -sf /run/bixbot/bixbot.prom /var/lib/prometheus/node-exporter/bixbot.prom
runuser -u nobody -- grep -q '^bixbot_lines_sent_total ' /var/lib/prometheus/node-exporter/bixbot.prom ||
  fail "user nobody cannot read the metrics through /var/lib/prometheus/node-exporter/bixbot.prom"
say "the metrics file is readable by another user (nobody) through the textfile collector's directory"

# The web page beside the running bot, on the file in the env file's journal mode.
[ "$(sqlite3 "$state/bix.db" 'PRAGMA journal_mode')" = wal ] || fail "bix.db is not in WAL mode"
ctl start bixbot-web
fetch() { python3 -c 'import urllib.request as u; print(u.urlopen("http://127.0.0.1:8080/", timeout=2).read().decode())' 2>/dev/null; }
wait_for 100 fetch >/dev/null || fail "bixbot-web.service did not answer on 127.0.0.1:8080"
fetch | grep -qi '<html' || fail "bixbot-web.service did not answer on 127.0.0.1:8080"
say "bixbot-web.service answers on 127.0.0.1:8080 beside the bot, bix.db in WAL mode"

# The backup, once, and its timer.
ctl start bixbot-backup.service
[ "$(show bixbot-backup.service Result)" = success ] || fail "bixbot-backup.service: $(show bixbot-backup.service Result)"
copies=(/var/lib/private/bixbot-backup/bix-*Z.db)
[ -f "${copies[0]}" ] && [ "$(sqlite3 "${copies[0]}" 'PRAGMA integrity_check')" = ok ] ||
  fail "no checked copy in /var/lib/private/bixbot-backup"
systemctl enable --now bixbot-backup.timer 2>/dev/null
systemctl list-timers --no-pager | grep -q 'bixbot-backup.timer' || fail "bixbot-backup.timer is not listed"
say "bixbot-backup.service made a copy; bixbot-backup.timer is listed once enabled"

# The ledger beside the running bot, as the operator checks it.
checked=$(bixbot-admin --file "$state/bix.db" check 2>&1) ||
  fail "bixbot-admin check on the bot's file: $checked"
grep -q 'records checked: every one' <<<"$checked" || fail "bixbot-admin check said: $checked"
say "bixbot-admin check beside the running bot: $checked"

# The watchdog: a stopped bot is killed and started again.
printf '[Service]\nWatchdogSec=5s\n' >/etc/systemd/system/bixbot.service.d/watchdog.conf
systemctl daemon-reload
ctl restart bixbot
pid=$(show bixbot MainPID)
since=$(date '+%Y-%m-%d %H:%M:%S')
kill -STOP "$pid"
wait_for 100 sh -c "journalctl -u bixbot --since '$since' --no-pager | grep -q 'Watchdog timeout'" ||
  fail "no watchdog kill within 10 s of SIGSTOP"
wait_for 150 sh -c "[ \"\$(systemctl show -P ActiveState bixbot)\" = active ] && [ \"\$(systemctl show -P MainPID bixbot)\" != $pid ]" ||
  fail "the bot was not started again after the watchdog's kill"
rm /etc/systemd/system/bixbot.service.d/watchdog.conf
systemctl daemon-reload
say "WatchdogSec=5s: a SIGSTOPped bot killed within 10 s and started again"

# Reload and stop: the server sees the QUIT each time.
quits() { grep -c '^:vudo![^ ]* QUIT' "$watch" || true; }
quit_after() { [ "$(quits)" -gt "$1" ]; }
ctl restart bixbot
before=$(quits) pid=$(show bixbot MainPID)
ctl reload bixbot
wait_for 100 quit_after "$before" || fail "systemctl reload: the server saw no QUIT"
wait_for 150 sh -c "[ \"\$(systemctl show -P ActiveState bixbot)\" = active ] && [ \"\$(systemctl show -P MainPID bixbot)\" != $pid ]" ||
  fail "the bot did not come back after systemctl reload"
before=$(quits)
ctl stop bixbot
wait_for 50 quit_after "$before" || fail "systemctl stop: the server saw no QUIT"
[ "$(show bixbot Result)" = success ] || fail "systemctl stop: result $(show bixbot Result)"
say "systemctl reload and stop: QUIT each time, back after the reload, stopped with success"

# Refused starts stay stopped, and the journal says why.
refused() { # <what> <journal text>
  ! systemctl start bixbot 2>/dev/null || fail "$1: systemctl start succeeded"
  [ "$(show bixbot ActiveState)" = failed ] && [ "$(show bixbot NRestarts)" = 0 ] ||
    fail "$1: $(show bixbot ActiveState), restarts $(show bixbot NRestarts): it restarts"
  journalctl -u bixbot --no-pager -n 20 | grep -qF "$2" || fail "$1: the journal lacks \"$2\""
  systemctl reset-failed bixbot
}
printf '[Service]\nEnvironment=BIX_NICK=#bad\n' >/etc/systemd/system/bixbot.service.d/bad.conf
systemctl daemon-reload
refused "a bad setting (status 2)" 'BIX_NICK="#bad"'
rm /etc/systemd/system/bixbot.service.d/bad.conf
systemctl daemon-reload
chmod 0444 "$state/bix.db"
refused "a file refused (status 1)" 'is read-only for this user'
chmod 0644 "$state/bix.db"
say "a refused start (a bad setting: status 2, a read-only bix.db: status 1) stays stopped, the journal says why"
systemctl stop bixbot-web bixbot-backup.timer
rm -r /etc/systemd/system/bixbot.service.d /etc/bixbot/test-ca.pem

for page in /usr/share/man/man1/bixbot.1.gz /usr/share/man/man1/bixbot-web.1.gz \
  /usr/share/man/man1/bixbot-admin.1.gz; do
  warnings=$(zcat "$page" | groff -man -ww -z -Tutf8 2>&1)
  [ -z "$warnings" ] || fail "the man page $page has roff warnings: $warnings"
done
say "the man pages format without warnings"

dpkg --purge bixbot bixbot-web >/dev/null
for f in /usr/bin/bixbot /usr/bin/bixbot-admin /usr/bin/bixbot-web /lib/systemd/system/bixbot.service /etc/bixbot; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg --purge"
done
[ -z "$(find /etc/systemd/system -name 'bixbot*')" ] || fail "links of the units are left after dpkg --purge"
say "purged: no file, no unit link left"
local_ircd_stop /run/ircd

# The packages' own test, as autopkgtest runs it on an installed system
# (the null runner: this booted root is the testbed).
log=$(mktemp)
if ! autopkgtest -q /in/bixbot_*.deb /in/bixbot-web_*.deb /in/src -- null >"$log" 2>&1; then
  cat "$log" >&2
  fail "autopkgtest failed"
fi
grep -E '^smoke +PASS' "$log" >/dev/null || { cat "$log" >&2; fail "autopkgtest did not pass smoke"; }
say "autopkgtest (null runner, in the booted root): smoke PASS"
EOF
dpkg_state() { dpkg-query -W -f='${Status} ${Version}\n' bixbot bixbot-web 2>/dev/null || true; }
before=$(dpkg_state)
start=$SECONDS
THROWAWAY_ROOT_IN=$cache/in THROWAWAY_ROOT_CONSOLE=$cache/console.log throwaway_root_boot bash /in/booted.sh ||
  fail "the booted checks failed (the container's console: $cache/console.log)"
say "booted checks passed in $((SECONDS - start)) s"
[ "$(dpkg_state)" = "$before" ] || fail "this machine's dpkg state of bixbot changed: $(dpkg_state)"
say "ok: built, checked by lintian, installed and run under a booted systemd in throwaway roots; this machine is as it was"
