# Debian's ircd-hybrid for the real-server tests, unpacked, never installed:
# Debian's ngircd conflicts with it, and the tests need both.
#
# Source this file, then:
#
#   ircd_hybrid_fetch
#       Makes sure $(ircd_hybrid_root) holds the unpacked packages ircd-hybrid
#       and libltdl7 (which it needs and which need not be installed), fetching
#       them with "apt-get download" into $(ircd_hybrid_cache) when they are not
#       there yet. Needs the network only the first time. Returns non-zero with
#       a message on stderr when the packages cannot be had.
#
#   ircd_hybrid_root
#       Prints the directory of the unpacked tree (usr/sbin/ircd-hybrid,
#       usr/lib/ircd-hybrid/modules, usr/lib/x86_64-linux-gnu/libltdl.so.7).
#
# The cache is BIX_CACHE_DIR when set, else ~/.cache/bixbot (XDG_CACHE_HOME).

ircd_hybrid_cache() {
  echo "${BIX_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/bixbot}/debs"
}

ircd_hybrid_root() {
  echo "$(ircd_hybrid_cache)/ircd-hybrid-root"
}

ircd_hybrid_fetch() {
  local cache root
  cache=$(ircd_hybrid_cache)
  root=$(ircd_hybrid_root)
  [ -x "$root/usr/sbin/ircd-hybrid" ] && [ -e "$root/.complete" ] && return 0
  mkdir -p "$cache"
  # One fetch at a time: the real-server tests run side by side.
  (
    flock 9
    ircd_hybrid_fetch_locked "$cache" "$root"
  ) 9>"$cache/.lock"
}

ircd_hybrid_fetch_locked() {
  local cache=$1 root=$2 p deb
  [ -x "$root/usr/sbin/ircd-hybrid" ] && [ -e "$root/.complete" ] && return 0
  for p in ircd-hybrid libltdl7; do
    if ! compgen -G "$cache/${p}_*.deb" >/dev/null; then
      if ! (cd "$cache" && apt-get download -qq "$p" >/dev/null 2>"$cache/apt-get-$p.log"); then
        echo "ircd-hybrid: 'apt-get download $p' failed (see $cache/apt-get-$p.log);" \
          "run scripts/install-deps.sh, or put ${p}_*.deb into $cache" >&2
        return 1
      fi
    fi
  done
  rm -rf "$root.tmp"
  mkdir -p "$root.tmp"
  for deb in "$cache"/ircd-hybrid_*.deb "$cache"/libltdl7_*.deb; do
    dpkg-deb -x "$deb" "$root.tmp"
  done
  touch "$root.tmp/.complete"
  rm -rf "$root"
  mv "$root.tmp" "$root"
}
