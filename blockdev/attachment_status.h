#pragma once
// The attachment flag of the volumes a run attached to the proxy VM.
#include <string>
#include <vector>

#include "records/openstack_runtime_records.h"

namespace kestrel::openstack {

/// Sets the flag of the first record for volume `id` to `attached`; nothing
/// happens when the list has none. The clean-up detaches only flagged volumes.
void set_attached_volume_status(std::vector<volume_attachment_status>& list, const std::string& id, bool attached);

}  // namespace kestrel::openstack
