#pragma once
// Finding and checking the block device of a volume attached to the proxy VM.
#include <string>
#include <vector>

namespace kestrel::openstack {

/// The disks of the proxy VM that carry volume `volume_id` now
/// (serial_number_matches_disk_name), in lsblk's order, into `names`. A disk
/// whose query fails is logged and left out. 0; 1 lsblk failed (logged, with
/// `server_id` naming the VM), `names` untouched then.
[[nodiscard]] int find_disks_of_volume(const std::string& volume_id, const std::string& server_id,
                                       std::vector<std::string>& names);

/// Before volume `volume_id` is attached to the proxy VM: 0 when no disk of
/// the VM carries its serial yet; 1 when one does (it could later be taken
/// for the new disk) or the disks cannot be read; logged.
[[nodiscard]] int check_no_disk_of_volume(const std::string& volume_id, const std::string& server_id);

/// Waits for the disk of volume `volume_id`, attached to the proxy VM
/// `server_id` (named in messages): sleeps one poll interval before each
/// search, searches at most 299 times and gives up at the 300th interval.
/// Exactly one disk must carry the volume's serial; its name is written to
/// `name`. 0 found; 1 time-out, or several disks carry it (refused at once).
/// A disk that carried it before the attachment must be ruled out first
/// (check_no_disk_of_volume).
[[nodiscard]] int get_attached_block_device_name(const std::string& volume_id, const std::string& server_id,
                                                 std::string& name);

/// 0 when `path` itself (a symbolic link is not followed) is a block device;
/// 2 otherwise, with the cause logged. `server_name` names the VM in messages.
[[nodiscard]] int check_block_device(const std::string& path, const std::string& server_name);

}  // namespace kestrel::openstack
