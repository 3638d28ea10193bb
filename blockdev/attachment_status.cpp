/*
 * Searches the list linearly with find_if, so with duplicate volume ids only the earliest entry
 * changes; the flag is overwritten, not toggled.
 */
#include "blockdev/attachment_status.h"

#include <algorithm>

namespace kestrel::openstack {

void set_attached_volume_status(std::vector<volume_attachment_status>& list, const std::string& id, bool attached) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&id](const volume_attachment_status& entry) { return entry.volume_id == id; });
    if (found != list.end()) found->attached = attached;
}

}  // namespace kestrel::openstack
