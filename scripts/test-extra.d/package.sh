#!/usr/bin/env bash
# Builds the Debian package and checks its contents and that lintian finds no
# error in it; then, in a
# throwaway copy of this machine (an overlay of / in a mount namespace of its
# own: scripts/lib/throwaway-root.sh), installs it, checks the installed
# program, man page, unit and environment file, and purges it again. This
# machine's own dpkg database and files are never touched.
#
# The package comes from the build that scripts/test.sh has just made and
# tested (BIX_PACKAGE_BUILD, by default build/; its tests and benchmarks are
# not installed, so not packaged): its install prefix is /usr while cpack
# runs, which recompiles nothing, and is given back afterwards. Without that
# build, a build of the programs alone is made.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build=$(realpath -m "${BIX_PACKAGE_BUILD:-build}")
name=bixbot
bin=/usr/bin/bixbot
unit=/usr/lib/systemd/system/bixbot.service
backup_bin=/usr/bin/bixbot-backup
backup_unit=/usr/lib/systemd/system/bixbot-backup.service
backup_timer=/usr/lib/systemd/system/bixbot-backup.timer
envfile=/etc/bixbot/bixbot.env
manpage=/usr/share/man/man1/bixbot.1.gz
copyright=/usr/share/doc/bixbot/copyright
changelog=/usr/share/doc/bixbot/changelog.gz
web_bin=/usr/bin/bixbot-web
web_unit=/usr/lib/systemd/system/bixbot-web.service
web_envfile=/etc/bixbot/bixbot-web.env
web_manpage=/usr/share/man/man1/bixbot-web.1.gz

say() { printf 'package: %s\n' "$*"; }
fail() { printf 'package: FAIL: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root: the install checks run in a throwaway root (unshare -m, overlayfs)"
for tool in cmake cpack dpkg dpkg-deb lintian unshare chroot; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh test)"
done

say "building the package"
programs_only=() prefix=
if [ -f "$build/CMakeCache.txt" ]; then
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
else
  programs_only=(-DBIX_TESTS=OFF -DBIX_BENCH=OFF)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBIX_WERROR=ON -DBIX_FUZZ=OFF "${programs_only[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/${name}_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
if [ -n "$prefix" ] && [ "$prefix" != /usr ]; then
  cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
fi
debs=("$build"/${name}_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
say "built $(basename "$deb")"
# Scratch space, gone at the end (lintian leaves files in its TMPDIR).
in=$(mktemp -d)
trap 'rm -rf "$in"' EXIT

# --- the package's contents and control data ---------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
for lib in libc6 libstdc++6 libgcc-s1 libsqlite3-0 libssl3 libfmt9 libutf8proc2 libmicrohttpd12; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done
for field in Maintainer Description Section; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "control field $field is empty"
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
for f in "$envfile" "$web_envfile"; do
  grep -qx "$f" <<<"$conffiles" || fail "$f is not a conffile"
done
listing=$(dpkg-deb -c "$deb")
grep -Eq "^-rw------- root/root .* \.$envfile\$" <<<"$listing" \
  || fail "$envfile is not root's with mode 0600 in the package"
for f in "$bin" "$unit" "$manpage" "$backup_bin" "$backup_unit" "$backup_timer" \
  "$web_bin" "$web_unit" "$web_envfile" "$web_manpage" "$copyright" "$changelog"; do
  grep -q " \.$f\$" <<<"$listing" || fail "the package lacks $f"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ".$copyright" | head -n 1 |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "$copyright is not in the machine-readable format"
# Errors only: the warnings are choices (systemctl in the maintainer scripts,
# the environment file root's alone).
lintian_status=0
mkdir "$in/lintian"
lintian_out=$(TMPDIR=$in/lintian lintian --fail-on error "$deb" 2>&1) || lintian_status=$?
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out" || true)
[ "$lintian_status" -eq 0 ] || fail "lintian found errors in the package: $lintian_out"
say "lintian: no errors, $(grep -c '^W:' <<<"$lintian_out" || true) warnings"

# --- install, check, purge in a throwaway root --------------------------------
cp "$deb" "$in/bixbot.deb"
cat >"$in/check.sh" <<'EOF'
set -euo pipefail
name=$1 bin=$2 unit=$3 envfile=$4 manpage=$5 backup_bin=$6 backup_unit=$7 backup_timer=$8
web_bin=$9 web_unit=${10} web_envfile=${11} web_manpage=${12}
say() { printf 'package: %s\n' "$*"; }
fail() { printf 'package: FAIL: %s\n' "$*" >&2; exit 1; }
out=$(mktemp -d)

say "installing it in a throwaway root"
dpkg --purge "$name" >/dev/null 2>&1 || true # a bixbot this machine has, in the copy only
dpkg -i /in/bixbot.deb >/dev/null

# The usage text on standard error, status 2, nothing on standard output.
set +e
"$bin" -h >"$out/h.out" 2>"$out/h.err"
status=$?
set -e
[ "$status" -eq 2 ] || fail "$bin -h exited with $status, not 2"
[ ! -s "$out/h.out" ] || fail "$bin -h wrote on standard output: $(cat "$out/h.out")"
printf 'Usage of %s:\n  -pass="": password\nSettings: environment variables BIX_*, see man bixbot\n' "$bin" | cmp -s - "$out/h.err" \
  || fail "$bin -h printed another usage text: $(cat "$out/h.err")"
say "$bin -h: usage text, status 2"

[ "$(stat -c '%U:%G %a' "$envfile")" = "root:root 600" ] \
  || fail "$envfile is $(stat -c '%U:%G %a' "$envfile"), not root:root 600"

# bixbot-web: a bad setting is status 2, a missing bix.db status 1 with a
# message that names it.
set +e
BIX_WEB_LISTEN=nowhere "$web_bin" >/dev/null 2>"$out/w.err"
status=$?
set -e
[ "$status" -eq 2 ] && grep -q 'BIX_WEB_LISTEN="nowhere"' "$out/w.err" \
  || fail "$web_bin with a bad BIX_WEB_LISTEN: status $status, $(cat "$out/w.err")"
set +e
(cd "$out" && "$web_bin" >/dev/null 2>"$out/w.err")
status=$?
set -e
[ "$status" -eq 1 ] && grep -q 'bix.db' "$out/w.err" \
  || fail "$web_bin without bix.db: status $status, $(cat "$out/w.err")"
[ ! -e "$out/bix.db" ] || fail "$web_bin made a bix.db"
say "$web_bin: status 2 for a bad setting, 1 without bix.db"
[ "$(stat -c '%U:%G %a' "$web_envfile")" = "root:root 644" ] \
  || fail "$web_envfile is $(stat -c '%U:%G %a' "$web_envfile"), not root:root 644"

command -v groff >/dev/null || fail "groff is not installed (groff-base)"
for page in "$manpage" "$web_manpage"; do
  warnings=$(zcat "$page" | groff -man -ww -z -Tutf8 2>&1)
  [ -z "$warnings" ] || fail "the man page $page has roff warnings: $warnings"
done
say "the man pages format without warnings"

command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (systemd)"
man_opt=()
command -v man >/dev/null || man_opt=(--man=no)
systemd-analyze verify "${man_opt[@]}" "$unit" || fail "systemd-analyze verify rejects $unit"
systemd-analyze verify "${man_opt[@]}" "$web_unit" || fail "systemd-analyze verify rejects $web_unit"
say "systemd-analyze verify accepts the units"
# The bot tells systemd when it is ready and pings its watchdog; a reload
# ends it cleanly for Restart=always to start it again.
for line in 'Type=notify' 'NotifyAccess=main' 'ExecReload=kill -HUP $MAINPID' 'Restart=always'; do
  grep -qxF "$line" "$unit" || fail "$unit lacks $line"
done
grep -Eqx 'WatchdogSec=[1-9][0-9]*s' "$unit" || fail "$unit sets no WatchdogSec"
systemd-analyze verify "${man_opt[@]}" "$backup_unit" "$backup_timer" \
  || fail "systemd-analyze verify rejects $backup_unit or $backup_timer"
say "systemd-analyze verify accepts the backup's service and timer"
# Installed, never enabled: the operator turns the daily backup on.
wants=$(find /etc/systemd/system -name 'bixbot-backup*' 2>/dev/null)
[ -z "$wants" ] || fail "the package enabled the backup: $wants"
grep -qx 'User=bixbot' "$backup_unit" && grep -qx 'DynamicUser=yes' "$backup_unit" \
  || fail "$backup_unit does not run as the bot's dynamic user"
grep -qx 'OnCalendar=daily' "$backup_timer" || fail "$backup_timer is not daily"

# The installed backup command on a small file: one copy, checked, status 0;
# and a refused setting, status 2.
db_dir=$(mktemp -d)
python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("CREATE TABLE players (id INTEGER PRIMARY KEY, nick TEXT)"); c.execute("INSERT INTO players (nick) VALUES (?)", ("alice",)); c.commit()' "$db_dir/bix.db"
(cd "$db_dir" && BIX_BACKUP_KEEP=1 "$backup_bin" >"$out/backup.out" 2>"$out/backup.err") \
  || fail "$backup_bin failed: $(cat "$out/backup.err")"
grep -q '^backup backups/bix-.*Z\.db: .* integrity ok; 1 kept$' "$out/backup.out" \
  || fail "$backup_bin said: $(cat "$out/backup.out")"
copies=("$db_dir"/backups/bix-*Z.db)
[ ${#copies[@]} -eq 1 ] && [ -f "${copies[0]}" ] || fail "no single copy: ${copies[*]}"
set +e
(cd "$db_dir" && BIX_BACKUP_KEEP=0 "$backup_bin" >/dev/null 2>"$out/keep.err")
status=$?
set -e
[ "$status" -eq 2 ] || fail "$backup_bin with BIX_BACKUP_KEEP=0 exited with $status, not 2"
say "$backup_bin made a checked copy; a refused setting: status 2"

# The web page's unit: not enabled, the bot's user, its state read-only.
[ -z "$(find /etc/systemd/system -name bixbot-web.service 2>/dev/null)" ] \
  || fail "bixbot-web.service is enabled after the install"
for want in "User=bixbot" "DynamicUser=yes" "ReadOnlyPaths=/var/lib/bixbot /var/lib/private/bixbot" \
  "WorkingDirectory=/var/lib/bixbot" "ExecStart=$web_bin" "EnvironmentFile=-$web_envfile" \
  "ProtectSystem=strict" "NoNewPrivileges=yes" "CapabilityBoundingSet=" "MemoryDenyWriteExecute=yes" \
  "SystemCallFilter=@system-service"; do
  grep -qxF "$want" "$web_unit" || fail "$web_unit lacks $want"
done
say "bixbot-web.service: not enabled, the bot's user, its state directory read-only"

say "purging it"
dpkg --purge "$name" >/dev/null
for f in "$bin" "$unit" "$envfile" "$manpage" "$backup_bin" "$backup_unit" "$backup_timer" \
  "$web_bin" "$web_unit" "$web_envfile" "$web_manpage"; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg --purge"
done
[ ! -e /etc/bixbot ] || fail "/etc/bixbot is still there after dpkg --purge"
EOF
dpkg_state() { dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null || true; }
before=$(dpkg_state)
. scripts/lib/throwaway-root.sh
THROWAWAY_ROOT_IN=$in throwaway_root_run bash /in/check.sh "$name" "$bin" "$unit" "$envfile" "$manpage" \
  "$backup_bin" "$backup_unit" "$backup_timer" "$web_bin" "$web_unit" "$web_envfile" "$web_manpage"
[ "$(dpkg_state)" = "$before" ] || fail "this machine's dpkg state of $name changed: $(dpkg_state)"
say "ok: installed, checked and purged in a throwaway root; this machine is as it was"
