# Runs a command as root in a throwaway copy of this machine: an overlay of /
# (and of the file systems mounted under /usr, /var, /etc and /opt) whose
# writes go to a tmpfs, in a mount namespace of its own. Packages installed
# and removed there, files written there, vanish with it; the machine's own
# dpkg database and files stay as they were.
#
#   . scripts/lib/throwaway-root.sh
#   throwaway_root_run <command> [args...]    # status: the command's
#   throwaway_root_boot <command> [args...]   # status: the command's
#
# throwaway_root_run runs the command in the copy through chroot: the copy has
# /dev, a /proc of its own and an empty /run (so package scripts see no
# running systemd and talk to none).
# throwaway_root_boot boots the copy instead: systemd-nspawn -b makes the
# copy's systemd its PID 1, in a network of its own (--private-network: only
# a loopback) with none of the machine's enabled units, waits until the boot
# has finished, runs the command inside (every namespace of the container,
# nsenter), and powers the copy off. The console's output is in
# THROWAWAY_ROOT_CONSOLE when that names a file.
# Files are passed in through THROWAWAY_ROOT_IN (a directory on the machine,
# seen as /in, read-only); THROWAWAY_ROOT_OUT, when set, is a directory on the
# machine seen as /out, writable (what is written there stays).
# Needs root, unshare (util-linux) and overlayfs; booting needs systemd-nspawn
# (systemd-container).

throwaway_root_run() { _throwaway_root chroot "$@"; }
throwaway_root_boot() { _throwaway_root boot "$@"; }

_throwaway_root() {
  local t status=0
  t=$(mktemp -d "${TMPDIR:-/tmp}/bix-throwaway.XXXXXX")
  unshare -m --propagation private bash -s -- "$t" "${THROWAWAY_ROOT_IN:-}" \
    "${THROWAWAY_ROOT_OUT:-}" "${THROWAWAY_ROOT_CONSOLE:-/dev/null}" "$@" <<'EOF' || status=$?
set -euo pipefail
t=$1 in=$2 out=$3 console=$4 mode=$5
shift 5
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
if [ -n "$in" ]; then
  mkdir -p "$t/root/in"
  mount --bind "$in" "$t/root/in"
  mount -o remount,bind,ro "$t/root/in"
fi
if [ -n "$out" ]; then
  mkdir -p "$t/root/out"
  mount --bind "$out" "$t/root/out"
fi
if [ "$mode" = chroot ]; then
  mount --rbind /dev "$t/root/dev"
  mount -t proc proc "$t/root/proc"
  mount -t tmpfs -o mode=755 bix-throwaway-run "$t/root/run"
  exec chroot "$t/root" /usr/bin/env -u TMPDIR "$@"
fi

# Booted: none of the machine's enabled units, a machine id of its own.
find "$t/root/etc/systemd/system" -path '*.wants/*' -type l -delete
rm -f "$t/root/etc/machine-id" "$t/root/usr/sbin/policy-rc.d"
: >"$t/root/etc/machine-id"
systemd-nspawn -q -b -D "$t/root" --private-network --register=no --keep-unit \
  </dev/null >"$console" 2>&1 &
nspawn=$!
poweroff() {
  [ -n "${leader:-}" ] && kill -RTMIN+4 "$leader" 2>/dev/null || true
  local i
  for i in $(seq 1 100); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.2
  done
  kill -KILL "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
}
trap poweroff EXIT
# The container's PID 1: nspawn's child that runs systemd.
leader=
for _ in $(seq 1 100); do
  for c in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$c"/comm 2>/dev/null)" = systemd ] && leader=$c
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || { echo "throwaway root: systemd-nspawn ended at once" >&2; exit 1; }
  sleep 0.1
done
[ -n "$leader" ] || { echo "throwaway root: no systemd came up in the container" >&2; exit 1; }
inside() { nsenter -t "$leader" -a -r -w /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# systemctl answers once systemd has its private socket.
for _ in $(seq 1 300); do
  inside test -S /run/systemd/private 2>/dev/null && break
  sleep 0.1
done
state=$(inside timeout 120 systemctl is-system-running --wait 2>&1 || true)
case "$state" in
  running | degraded) ;;
  *) echo "throwaway root: the boot did not finish: $state" >&2; exit 1 ;;
esac
status=0
inside "$@" || status=$?
exit "$status"
EOF
  rmdir "$t" 2>/dev/null || true
  return "$status"
}
