#pragma once
// Finding and checking the block device of a volume attached to the proxy VM.
#include <string>

namespace kestrel::openstack {

/// Waits for a disk carrying `serial` to show up: sleeps one poll interval
/// before each search, searches at most 299 times and gives up at the 300th
/// interval. `server_id` (the proxy VM) names the VM in messages. The first
/// matching disk in lsblk's order is written to `name`. 0 found; 1 time-out.
[[nodiscard]] int get_attached_block_device_name(const std::string& serial, const std::string& server_id,
                                                 std::string& name);

/// 0 when `path` itself (a symbolic link is not followed) is a block device;
/// 2 otherwise, with the cause logged. `server_name` names the VM in messages.
[[nodiscard]] int check_block_device(const std::string& path, const std::string& server_name);

}  // namespace kestrel::openstack
