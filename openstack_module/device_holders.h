#pragma once
// Device-mapper and MD devices stacked on the disks the module attached to
// the proxy VM. A guest's LVM physical volume or RAID member can be activated
// by the proxy's own LVM or udev as soon as it is attached; its holders keep
// the disk busy and its detach hangs. They are removed before the detach,
// only on the module's own disks.
#include <string>
#include <vector>

#include "records/openstack_runtime_records.h"

namespace kestrel::openstack {

/// Where the kernel lists block devices and their holders.
inline constexpr const char* sys_block_dir = "/sys/block";

/// Removes every holder of disk `disk` ("vdb") and of its partitions, the
/// holders of a holder first: device-mapper devices with "dmsetup remove",
/// MD arrays with "mdadm --stop", each a child with a deadline and bounded
/// output. A holder of another kind, or one that cannot be removed, is a
/// Warning. True when no holder is left.
bool remove_disk_holders(const std::string& disk, const std::string& sys_block = sys_block_dir);

/// Before volume `volume_id` is detached from the Kestrel VM `server_id`:
/// removes the holders of the disk that carries it, when it can be found.
void release_volume_disk(const std::string& server_id, const std::string& volume_id);

/// release_volume_disk for each volume of `volumes` still attached to the
/// Kestrel VM `kestrel_vm_id`: called before they are detached.
void release_volume_disks(const std::vector<volume_attachment_status>& volumes, const std::string& kestrel_vm_id);

}  // namespace kestrel::openstack
