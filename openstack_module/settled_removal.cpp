/*
 * Removes snapshots and volumes in rounds of one PollWait. Each round reads the pending statuses,
 * takes out the settled objects and hands them to remove at once. The caller's volumes keep every
 * entry and only receive the attachment flags that remove reports back.
 */
#include "openstack_module/settled_removal.h"

#include <algorithm>

#include "utils/poll_wait.h"
#include "utils/shutdown.h"

namespace kestrel::openstack {

namespace {

bool is_among(const std::vector<std::string>& set, const std::string& status) {
    return std::find(set.begin(), set.end(), status) != set.end();
}

// Whether the object may be deleted now: it left the transitional statuses,
// or its status cannot be read.
template <typename Read>
bool settled(const Read& read, const std::string& id, const std::vector<std::string>& transitional) {
    std::string status;
    return read(id, status) != 0 || !is_among(transitional, status);
}

}  // namespace

void remove_settled_first(curlAPI& api, const std::vector<std::string>& snapshot_ids,
                          std::vector<volume_attachment_status>& volumes, const TransitionalStatuses& transitional,
                          const RemoveObjects& remove) {
    // Working copies: they shrink as objects are handed on, while the caller's snapshot_ids and
    // volumes keep their entries.
    std::vector<std::string> pending_snapshots = snapshot_ids;
    std::vector<volume_attachment_status> pending_volumes = volumes;
    const auto read_volume = [&api](const std::string& id, std::string& status) {
        return api.get_volume_status(id, status);
    };
    const auto read_snapshot = [&api](const std::string& id, std::string& status) {
        return api.get_snapshot_status(id, status);
    };
    const auto hand_on = [&](const std::vector<std::string>& ready_snapshots,
                             std::vector<volume_attachment_status>& ready_volumes) {
        remove(ready_snapshots, ready_volumes);
        // ready_volumes are copies, so the flags remove changed are matched back into the caller's
        // entries by volume_id.
        for (const auto& done : ready_volumes)
            for (auto& entry : volumes)
                if (entry.volume_id == done.volume_id) entry.attached = done.attached;
    };
    // One pass: removes what has settled, keeps the rest pending.
    const auto pass = [&] {
        std::vector<volume_attachment_status> ready_volumes;
        std::erase_if(pending_volumes, [&](const volume_attachment_status& entry) {
            if (!settled(read_volume, entry.volume_id, transitional.volumes)) return false;
            ready_volumes.push_back(entry);
            return true;
        });
        std::vector<std::string> ready_snapshots;
        // While any volume is still pending, a round reads no snapshot status at all.
        if (pending_volumes.empty()) {
            std::erase_if(pending_snapshots, [&](const std::string& id) {
                if (!settled(read_snapshot, id, transitional.snapshots)) return false;
                ready_snapshots.push_back(id);
                return true;
            });
        }
        if (!ready_volumes.empty() || !ready_snapshots.empty()) hand_on(ready_snapshots, ready_volumes);
        // True ends PollWait::until early, once nothing is left pending.
        return pending_volumes.empty() && pending_snapshots.empty();
    };
    // Once the shutdown deadline has passed, the objects still pending are not handed on at all.
    if (PollWait::until(pass) || shutdown::deadline_passed()) return;
    // The wait's own limit: the deletions are still asked for, and what the
    // service refuses is logged as such.
    hand_on(pending_snapshots, pending_volumes);
}

}  // namespace kestrel::openstack
