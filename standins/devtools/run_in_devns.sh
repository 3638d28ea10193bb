#!/usr/bin/env bash
# Runs a command where volumes look like the virtio disks of the proxy VM.
#
#   run_in_devns.sh --state DIR [--disk NAME FILE SERIAL]... -- COMMAND [ARG]...
#
# Each FILE (a regular file holding the volume's bytes) is attached to a loop
# device; the command runs in a private mount namespace whose /dev is a fresh
# tmpfs holding only null, zero, urandom, the fd links and one block node
# /dev/NAME per disk, on that disk's loop device. A disk with a non-empty
# SERIAL is listed in DIR/devices for the lsblk and udevadm stand-ins, whose
# directory leads PATH; with an empty SERIAL only the node exists, and the
# test lists it later (while the command runs) by adding a line to DIR/devices.
# The loop devices are detached when the command ends, also on failure or
# SIGTERM/SIGINT/SIGHUP. Exit status: the command's; 77 when this machine
# cannot run the harness (not root, no loop devices or mount namespaces);
# 2 for a usage error.
set -euo pipefail

tools_dir="$(cd "${BASH_SOURCE[0]%/*}" && pwd)"

usage() {
  echo "usage: run_in_devns.sh --state DIR [--disk NAME FILE SERIAL]... -- COMMAND [ARG]..." >&2
  exit 2
}

# Run by unshare inside the new namespace: builds /dev, then becomes the
# command. Kept a string (not a mode of this script) so that no command line
# can reach the mount on the machine's own /dev.
# Arguments: TOOLS_DIR STATE N (NAME MAJOR MINOR)xN -- COMMAND...
inner='
set -euo pipefail
tools_dir=$1 state=$2 count=$3
shift 3
self_ns=$(readlink /proc/self/ns/mnt) parent_ns=$(readlink /proc/$PPID/ns/mnt)
if [[ -z "$self_ns" || -z "$parent_ns" || "$self_ns" == "$parent_ns" ]]; then
  echo "run_in_devns.sh: not in a mount namespace of its own; /dev left alone" >&2
  exit 2
fi
mount -t tmpfs -o mode=0755,size=1m,nosuid kestrel-devns /dev
mknod -m 0666 /dev/null c 1 3
mknod -m 0666 /dev/zero c 1 5
mknod -m 0666 /dev/urandom c 1 9
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
for ((i = 0; i < count; i++)); do
  mknod -m 0660 "/dev/$1" b "$2" "$3"
  shift 3
done
shift
# A stand-in sysfs tree of the test (holders of its disks) hides the real one.
if [[ -d "$state/sys_block" ]]; then
  mount --bind "$state/sys_block" /sys/block
fi
export PATH="$tools_dir:$PATH" KESTREL_DEVTOOLS_STATE="$state"
exec "$@"
'

state=""
names=() files=() serials=()
while (($#)); do
  case "$1" in
    --state) (($# >= 2)) || usage; state=$2; shift 2 ;;
    --disk)
      (($# >= 4)) || usage
      # The name becomes a path under /dev: a kernel-like name only.
      [[ "$2" =~ ^[a-z][a-z0-9]*$ ]] || { echo "run_in_devns.sh: bad disk name '$2'" >&2; exit 2; }
      [[ -f "$3" ]] || { echo "run_in_devns.sh: '$3' is not a regular file" >&2; exit 2; }
      names+=("$2") files+=("$(realpath -- "$3")") serials+=("$4")
      shift 4 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[[ -n "$state" && $# -gt 0 ]] || usage
mkdir -p -- "$state"
state="$(realpath -- "$state")"

if [[ $(id -u) -ne 0 ]]; then
  echo "run_in_devns.sh: needs root (loop devices, mount namespaces)" >&2
  exit 77
fi
for tool in losetup unshare mount mknod; do
  command -v "$tool" >/dev/null || { echo "run_in_devns.sh: $tool not found" >&2; exit 77; }
done
[[ -e /dev/loop-control ]] || { echo "run_in_devns.sh: no /dev/loop-control" >&2; exit 77; }

loops=()
child=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [[ -n "$child" ]]; then
    # A command that ignores SIGTERM gets SIGKILL after ten seconds: the loop
    # devices must be released either way.
    kill -TERM "$child" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$child" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  local loop
  for loop in "${loops[@]}"; do
    losetup -d "$loop" 2>/dev/null || echo "run_in_devns.sh: could not detach $loop" >&2
  done
  # A device some other process still has open (a parallel lsblk, say) is
  # only detached at its last close: wait for that, so that nothing is left
  # attached to the files once this script has ended.
  for loop in "${loops[@]}"; do
    for ((i = 0; i < 100; i++)); do
      [[ -e /sys/block/${loop#/dev/}/loop/backing_file ]] || break
      sleep 0.1
    done
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

node_args=()
for i in "${!names[@]}"; do
  loop=$(losetup -f --show -- "${files[$i]}") || { echo "run_in_devns.sh: losetup failed for ${files[$i]}" >&2; exit 77; }
  loops+=("$loop")
  # Only ever a loop device: the block nodes must never reach a real disk.
  [[ "$loop" =~ ^/dev/loop[0-9]+$ && -b "$loop" ]] || { echo "run_in_devns.sh: unexpected loop device '$loop'" >&2; exit 1; }
  printf '%s\t%s\n' "$loop" "${files[$i]}" >>"$state/loops"
  read -r major minor < <(stat -c '%t %T' -- "$loop")
  node_args+=("${names[$i]}" "$((16#$major))" "$((16#$minor))")
  if [[ -n "${serials[$i]}" ]]; then
    size=$(stat -c %s -- "${files[$i]}") unit=B
    for u in K M G T; do
      ((size > 0 && size % 1024 == 0)) || break
      size=$((size / 1024)) unit=$u
    done
    printf '%s\t%s\tdisk\t%s\n' "${names[$i]}" "${serials[$i]}" "$size$unit" >>"$state/devices"
  fi
done

unshare -m --propagation private -- bash -c "$inner" run_in_devns "$tools_dir" "$state" "${#names[@]}" \
  "${node_args[@]}" -- "$@" &
child=$!
set +e
wait "$child"
status=$?
set -e
child=""
exit "$status"
