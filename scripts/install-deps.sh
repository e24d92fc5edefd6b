#!/usr/bin/env bash
# Installs the Debian packages bixbot needs, and nothing more: apt-get runs
# only when something is missing. Safe to run again; exits 0 once the packages
# are in place.
#
#   bash scripts/install-deps.sh [run|test]   # default: test
#   bash scripts/install-deps.sh --check run  # status 0 when the run set is in place
#
#   run    building and running the bot (scripts/run.sh)
#   test   the run set and everything the test command calls (scripts/test.sh)
#
# To add a package, add it to the set of the command that calls it. Packages
# for the tests against further IRC servers belong in test_packages (or a set
# of their own, added to the test line of `sets` below).
#
# Nothing it installs is left running or enabled at boot: service starts are
# refused while apt-get runs (policy-rc.d), and the units and init scripts of
# the packages it brought in are disabled afterwards (update-rc.d,
# deb-systemd-helper or the links themselves; no running systemd needed).
set -euo pipefail

# Building and running the bot, and the local IRC server of scripts/run.sh.
run_packages=(
  cmake g++ make pkg-config
  libsqlite3-dev libssl-dev libfmt-dev libutf8proc-dev
  libmicrohttpd-dev nlohmann-json3-dev # bixbot-web: HTTP server, JSON
  openssl iproute2 util-linux sqlite3
  ngircd python3 python3-irc
)
# On top of the run set, for scripts/test.sh and its stages:
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev # unit tests, benchmarks
  clang libclang-rt-dev                      # the sanitizer build and the fuzz targets
  valgrind                                   # the valgrind stage
  dpkg-dev debhelper                         # the package stage: dpkg-buildpackage of debian/
  lintian groff-base                         # the package stage: package and man page checks
  systemd systemd-container                  # the package stage: the units under a booted systemd (nspawn)
  autopkgtest                                # the package stage: debian/tests in the booted root
  inspircd anope                             # the real-server tests (tests/realservers)
  chromium chromium-driver python3-selenium  # the web page in a real browser (tests/web)
  nginx-light                                # the web page's rate beside a static server (scripts/bench.sh)
)
# The real-server tests also run ircd-hybrid, which Debian's ngircd conflicts
# with: it is only downloaded and unpacked into a cache (lib/ircd-hybrid.sh).
fetch_hybrid() {
  [ "$set_name" = test ] && [ "$check" = 0 ] || return 0
  . "$(dirname "$0")/lib/ircd-hybrid.sh"
  ircd_hybrid_fetch 2>/dev/null || { "${sudo[@]}" apt-get update -qq && ircd_hybrid_fetch; }
}

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
set_name=${1:-test}
case "$set_name" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [--check] [run|test]" >&2
    exit 2
    ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if [ ${#missing[@]} -eq 0 ]; then
  fetch_hybrid
  [ "$check" = 1 ] || echo "install-deps: the $set_name packages are in place" >&2
  exit 0
fi
[ "$check" = 0 ] || exit 1

echo "install-deps: installing the $set_name packages that are missing: ${missing[*]}" >&2

# Package scripts must not start services (ngircd would otherwise listen on
# 0.0.0.0:6667 system-wide). policy-rc.d is the Debian way to say so; one that
# is there already (every container image has one) is left as it is.
policy=/usr/sbin/policy-rc.d
made_policy=0
cleanup() {
  if [ "$made_policy" = 1 ]; then
    "${sudo[@]}" rm -f "$policy"
  fi
}
trap cleanup EXIT
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# install-deps.sh: no service starts while it installs\nexit 101\n' |
    "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  made_policy=1
fi

list_installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
before=$(list_installed)

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# Every package this run brought in, with what it pulled in: none of their
# services stays enabled at boot or running.
mapfile -t brought < <(comm -13 <(echo "$before") <(list_installed))
echo "install-deps: installed ${#brought[@]} packages: ${brought[*]}" >&2
systemd_up=0
[ -d /run/systemd/system ] && systemd_up=1
# A unit is enabled by links under /etc/systemd/system (a template's by links
# of its instances); without a running systemd they are removed the way
# package scripts remove them.
disable_unit_links() { # <unit file name> <package>
  local unit=$1 pkg=$2 pattern=$1 name
  [[ "$unit" == *@.* ]] && pattern="${unit%@.*}@*.${unit##*.}"
  while read -r name; do
    echo "install-deps: disabling $name (from $pkg) at boot" >&2
    if [ "$systemd_up" = 1 ]; then
      "${sudo[@]}" systemctl disable --now "$name" >/dev/null 2>&1 || true
    elif command -v deb-systemd-helper >/dev/null; then
      "${sudo[@]}" deb-systemd-helper disable "$name" >/dev/null 2>&1 || true
    fi
    # Whatever is still linked (no helper, or a link it had not recorded).
    find /etc/systemd/system -name "$name" -type l -print0 | xargs -0 -r "${sudo[@]}" rm -f
  done < <(find /etc/systemd/system -name "$pattern" -type l -printf '%f\n' 2>/dev/null | sort -u)
}
for p in "${brought[@]}"; do
  while read -r f; do
    case "$f" in
      */systemd/system/*.service | */systemd/system/*.socket | */systemd/system/*.timer | \
        */systemd/system/*.path)
        case "$f" in /lib/* | /usr/lib/*) disable_unit_links "${f##*/}" "$p" ;; esac
        ;;
      /etc/init.d/*)
        script=${f##*/}
        [ -x "$f" ] || continue
        if ls /etc/rc[2-5].d/S??"$script" >/dev/null 2>&1; then
          echo "install-deps: disabling the init script $script (from $p) at boot" >&2
          "${sudo[@]}" update-rc.d "$script" disable >/dev/null 2>&1 || true
        fi
        # A policy-rc.d that was there before may have let it start.
        if [ "$systemd_up" = 1 ] && systemctl is-active --quiet "$script" 2>/dev/null; then
          echo "install-deps: stopping $script (from $p)" >&2
          "${sudo[@]}" systemctl stop "$script" >/dev/null 2>&1 || true
        fi
        ;;
    esac
  done < <(dpkg-query -L "$p" 2>/dev/null)
done
fetch_hybrid
echo "install-deps: the $set_name packages are in place" >&2
exit 0
