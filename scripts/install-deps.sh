#!/usr/bin/env bash
# Installs the Debian packages bixbot needs to build, test and run, and nothing
# more: apt-get runs only when something is missing. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libsqlite3-dev libssl-dev libfmt-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl iproute2 util-linux sqlite3
  dpkg-dev
  ngircd python3 python3-irc
  clang libclang-rt-dev valgrind
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# Package scripts must not start services (ngircd would otherwise listen on
# 0.0.0.0:6667 system-wide). policy-rc.d is the Debian way to say so.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  made_policy=1
fi
cleanup() { [ "$made_policy" = 1 ] && $sudo rm -f "$policy"; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Some images start services regardless; stop a system-wide ngircd if one runs.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet ngircd 2>/dev/null; then
  $sudo systemctl disable --now ngircd || true
fi
if pgrep -x ngircd >/dev/null 2>&1 && [ -e /run/ngircd/ngircd.pid ]; then
  $sudo kill "$(cat /run/ngircd/ngircd.pid)" 2>/dev/null || true
fi
