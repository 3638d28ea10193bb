#pragma once
// The order of a clean-up that may run against a deadline: what can be
// deleted goes at once, and only then does the clean-up wait for what is
// still being made or attached, deleting each object as it settles. An
// object stuck in a transitional status then costs the deadline, never the
// deletion of the others.
#include <functional>
#include <string>
#include <vector>

#include "openstack_api/curl_api.h"
#include "openstack_module/cloud_waits.h"

namespace kestrel::openstack {

/// Removes a set of snapshots and volumes; detaches first where it must.
/// Failures are logged only.
using RemoveObjects =
    std::function<void(const std::vector<std::string>& snapshot_ids, std::vector<volume_attachment_status>& volumes)>;

/// Reads the status of every object and hands those outside `transitional`
/// to `remove` at once; then polls the rest (PollWait::until) and hands each
/// on as it leaves its transitional status, until none is left or the wait
/// ends. Snapshots go only once no volume of the set is pending, since a
/// volume may be made from one. An object whose status cannot be read is
/// handed on (its deletion tells). The attachment flags `remove` clears are
/// copied back into `volumes`. Nothing is logged here.
void remove_settled_first(curlAPI& api, const std::vector<std::string>& snapshot_ids,
                          std::vector<volume_attachment_status>& volumes, const TransitionalStatuses& transitional,
                          const RemoveObjects& remove);

}  // namespace kestrel::openstack
