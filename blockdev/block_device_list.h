#pragma once
// The disks of the proxy VM as lsblk lists them.
#include <string>
#include <vector>

namespace kestrel::openstack {

/// Runs "lsblk --json" and sets `list` to the names of its top-level block
/// devices of type "disk", in lsblk's order (partitions nested in a disk are
/// not visited). 0 success; 6 the command failed or its answer is not a block
/// device list; 2 a parse exception. `list` is untouched on failure.
[[nodiscard]] int get_block_devices_list(std::vector<std::string>& list);

/// Reads an answer of "lsblk --json" as get_block_devices_list does (same
/// results, `list` untouched on failure); messages begin with `signature`.
[[nodiscard]] int parse_block_devices_list(const std::string& output, std::vector<std::string>& list,
                                           const std::string& signature);

}  // namespace kestrel::openstack
