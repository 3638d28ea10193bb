#pragma once
// Waiting for what a backup made to leave its transitional states before it
// is removed.
#include <string>
#include <vector>

#include "openstack_api/curl_api.h"

namespace kestrel::openstack {

/// Waits (the shared poll wait, per object) until every snapshot in
/// `snapshot_ids` has left "creating" and every volume in `volumes` has left
/// "creating", "attaching" and "reserved". The block storage service refuses
/// to delete objects in those states, so a clean-up that does not wait leaves
/// them behind. An object whose status cannot be read ends its wait.
void wait_until_settled(curlAPI& api, const std::vector<std::string>& snapshot_ids,
                        const std::vector<volume_attachment_status>& volumes);

}  // namespace kestrel::openstack
