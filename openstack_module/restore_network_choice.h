#pragma once
// The networks a restored server is attached to: the one the task names, or
// else the ones recorded at backup that the cloud still has.
#include <filesystem>
#include <string>
#include <vector>

#include "records/openstack_runtime_records.h"

namespace kestrel::openstack {

/// Checks the network choice against `networks`, the cloud's list; makes no
/// request. `named` is the network_uuid parameter, empty when it is not given
/// or is ORIGINAL: it must then be a UUID of the list. Without a named network
/// and with more than one in the cloud, the ids of `recorded` (the backup's
/// net_uuids file, one a line) that the cloud still has replace
/// `restore_networks`, in the cloud's order, with a warning when some are
/// gone; none left, or no file, is an error. Otherwise `restore_networks` is
/// left as it is. False with `error` set when the restore cannot go on.
[[nodiscard]] bool choose_restore_networks(const std::vector<openstack_network>& networks, const std::string& named,
                                           const std::filesystem::path& recorded,
                                           std::vector<std::string>& restore_networks, std::string& error);

}  // namespace kestrel::openstack
