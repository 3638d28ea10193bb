# Shared by the dmsetup and mdadm stand-ins (sourced, not run): the stand-in
# sysfs tree "$state/sys_block", which run_in_devns.sh mounts over /sys/block.

# Removes holder device $1 (dm-0, md127) from the tree: its own directory and
# its entry in every holders directory (of disks and of partitions).
drop_holder() {
  local holder=$1 dir
  rm -rf -- "$state/sys_block/$holder"
  for dir in "$state"/sys_block/*/holders "$state"/sys_block/*/*/holders; do
    [[ -e "$dir/$holder" ]] && rm -rf -- "${dir:?}/$holder"
  done
  return 0
}
