# Runs a command as root in a throwaway copy of this machine: an overlay of /
# (and of the file systems mounted under /usr, /var, /etc and /opt) whose
# writes go to a tmpfs, in a mount namespace of its own. Packages installed
# and removed there, files written there, vanish with it; the machine's own
# dpkg database and files stay as they were.
#
#   . scripts/lib/throwaway-root.sh
#   throwaway_root_run <command> [args...]   # status: the command's
#
# The copy has /dev, a /proc of its own and an empty /run (so package scripts
# see no running systemd and talk to none). Files are passed in through
# THROWAWAY_ROOT_IN (a directory on the machine, seen as /in, read-only).
# Needs root, unshare (util-linux) and overlayfs.

throwaway_root_run() {
  local t status=0
  t=$(mktemp -d "${TMPDIR:-/tmp}/bix-throwaway.XXXXXX")
  unshare -m --propagation private bash -s -- "$t" "${THROWAWAY_ROOT_IN:-}" "$@" <<'EOF' || status=$?
set -euo pipefail
t=$1 in=$2
shift 2
mount -t tmpfs -o mode=700 bix-throwaway "$t"
mkdir "$t/layers" "$t/root"
layer=0
overlay() { # <lower dir> <mount point>
  layer=$((layer + 1))
  mkdir -p "$t/layers/$layer/upper" "$t/layers/$layer/work"
  mount -t overlay bix-throwaway \
    -o "lowerdir=$1,upperdir=$t/layers/$layer/upper,workdir=$t/layers/$layer/work" "$2"
}
overlay / "$t/root"
# File systems of their own below /usr, /var, /etc or /opt (a workstation's
# separate /var, say), outermost first; pseudo and file bind mounts are left out.
awk '{ for (i = 7; $i != "-"; i++); print $5, $(i + 1) }' /proc/self/mountinfo |
  awk '$1 ~ "^/(usr|var|etc|opt)(/|$)" && $2 !~ "^(proc|sysfs|devtmpfs|devpts|cgroup2?|mqueue|autofs)$" { print $1 }' |
  sort -u |
  while read -r m; do
    [ -d "$m" ] && [ -d "$t/root$m" ] || continue
    overlay "$m" "$t/root$m"
  done
mount --rbind /dev "$t/root/dev"
mount -t proc proc "$t/root/proc"
mount -t tmpfs -o mode=755 bix-throwaway-run "$t/root/run"
if [ -n "$in" ]; then
  mkdir -p "$t/root/in"
  mount --bind "$in" "$t/root/in"
  mount -o remount,bind,ro "$t/root/in"
fi
exec chroot "$t/root" /usr/bin/env -u TMPDIR "$@"
EOF
  rmdir "$t" 2>/dev/null || true
  return "$status"
}
