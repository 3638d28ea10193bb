/*
 * Polls each snapshot and then each volume one at a time with PollWait::until, so the whole wait
 * can last up to one poll limit per object. Each wait's result is dropped, so a timed-out object
 * simply hands over to the next one.
 */
#include "openstack_module/settle_before_removal.h"

#include "utils/poll_wait.h"

namespace kestrel::openstack {

void wait_until_settled(curlAPI& api, const std::vector<std::string>& snapshot_ids,
                        const std::vector<volume_attachment_status>& volumes) {
    for (const auto& id : snapshot_ids) {
        (void)kestrel::PollWait::until([&] {
            std::string status;
            return api.get_snapshot_status(id, status) != 0 || status != "creating";
        });
    }
    for (const auto& entry : volumes) {
        (void)kestrel::PollWait::until([&] {
            std::string status;
            return api.get_volume_status(entry.volume_id, status) != 0 ||
                   (status != "creating" && status != "attaching" && status != "reserved");
        });
    }
}

}  // namespace kestrel::openstack
