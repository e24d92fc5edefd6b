#!/usr/bin/env bash
# Builds the Debian package in build-pkg, installs it on this machine, checks
# the installed program, man page, unit and environment file, and removes the
# package again (dpkg --purge), also when a check fails. A machine that
# already has bixbot installed, or files where the package would put its own,
# is left alone and the install checks are skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build="$repo/build-pkg"
name=bixbot
bin=/usr/bin/bixbot
unit=/usr/lib/systemd/system/bixbot.service
envfile=/etc/bixbot/bixbot.env
manpage=/usr/share/man/man1/bixbot.1.gz

say() { printf 'package: %s\n' "$*"; }
fail() { printf 'package: FAIL: %s\n' "$*" >&2; exit 1; }

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then sudo="sudo"; else
    say "SKIP: needs root (or password-less sudo) to install the package"; exit 0
  fi
fi
for tool in cmake cpack dpkg dpkg-deb flock; do
  command -v "$tool" >/dev/null || { say "SKIP: $tool is not installed"; exit 0; }
done

# One run at a time on this machine: the build directory and the installed
# package are shared by every checkout's test run.
lockfile=/run/lock/bixbot-package-test.lock
[ -w "$(dirname "$lockfile")" ] || lockfile=${TMPDIR:-/tmp}/bixbot-package-test.lock
exec 9>"$lockfile"
flock 9

say "building the package"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBIX_WERROR=ON -DBIX_TESTS=OFF -DBIX_BENCH=OFF -DBIX_FUZZ=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/${name}_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/${name}_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
say "built $(basename "$deb")"

# --- the package's contents and control data ---------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
for lib in libc6 libstdc++6 libgcc-s1 libsqlite3-0 libssl3 libfmt9 libutf8proc2; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done
for field in Maintainer Description Section; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "control field $field is empty"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | grep -qx "$envfile" \
  || fail "$envfile is not a conffile"
listing=$(dpkg-deb -c "$deb")
grep -Eq "^-rw------- root/root .* \.$envfile\$" <<<"$listing" \
  || fail "$envfile is not root's with mode 0600 in the package"
for f in "$bin" "$unit" "$manpage"; do
  grep -q " \.$f\$" <<<"$listing" || fail "the package lacks $f"
done

# --- install, check, remove ----------------------------------------------------
status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
if [ -n "$status" ] && [[ "$status" != *" not-installed" ]]; then
  say "SKIP install checks: $name is known to dpkg here ($status); it is left as it is"
  exit 0
fi
while read -r path; do
  if [ -e "$path" ] && [ ! -d "$path" ]; then
    say "SKIP install checks: $path already exists; nothing is installed over it"
    exit 0
  fi
done < <(dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }')

installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    say "removing the package"
    $sudo dpkg --purge "$name" >/dev/null || printf 'package: could not purge %s\n' "$name" >&2
  fi
}
trap cleanup EXIT

say "installing"
installed=1
$sudo dpkg -i "$deb" >/dev/null

# The usage text on standard error, status 2, nothing on standard output.
set +e
"$bin" -h >"$build/h.out" 2>"$build/h.err"
status=$?
set -e
[ "$status" -eq 2 ] || fail "$bin -h exited with $status, not 2"
[ ! -s "$build/h.out" ] || fail "$bin -h wrote on standard output: $(cat "$build/h.out")"
printf 'Usage of %s:\n  -pass="": password\n' "$bin" | cmp -s - "$build/h.err" \
  || fail "$bin -h printed another usage text: $(cat "$build/h.err")"
say "$bin -h: usage text, status 2"

[ "$(stat -c '%U:%G %a' "$envfile")" = "root:root 600" ] \
  || fail "$envfile is $(stat -c '%U:%G %a' "$envfile"), not root:root 600"

if command -v groff >/dev/null; then
  warnings=$(zcat "$manpage" | groff -man -ww -z -Tutf8 2>&1)
  [ -z "$warnings" ] || fail "the man page has roff warnings: $warnings"
fi

if command -v systemd-analyze >/dev/null; then
  man_opt=()
  command -v man >/dev/null || man_opt=(--man=no)
  systemd-analyze verify "${man_opt[@]}" "$unit" || fail "systemd-analyze verify rejects $unit"
  say "systemd-analyze verify accepts the unit"
else
  say "systemd-analyze is not installed: the unit is not verified"
fi

say "removing the package"
$sudo dpkg --purge "$name" >/dev/null
installed=0
for f in "$bin" "$unit" "$envfile" "$manpage"; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg --purge"
done
[ ! -e /etc/bixbot ] || fail "/etc/bixbot is still there after dpkg --purge"
say "ok"
