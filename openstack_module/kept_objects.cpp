/*
 * Strips the task's mark from each listed server, volume or image, one request per object, and
 * logs a Warning for each request that fails; snapshots are skipped.
 */
#include "openstack_module/kept_objects.h"

#include "logging/ks_log.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

void remove_mark(curlAPI& api, const MetadataPairs& mark, ObjectKind kind, const std::vector<std::string>& ids) noexcept {
    std::vector<std::string> keys;
    // Only the mark's keys are sent, since removal is by key and the values play no part.
    for (const auto& pair : mark) keys.push_back(pair.first);
    for (const auto& id : ids) {
        int rc = 0;
        switch (kind) {
            case ObjectKind::server: rc = api.remove_server_metadata(id, keys); break;
            case ObjectKind::volume: rc = api.remove_volume_metadata(id, keys); break;
            case ObjectKind::image: rc = api.remove_image_properties(id, keys); break;
            case ObjectKind::snapshot: continue;  // never the user's
        }
        // A failure is logged and the loop goes on to the next id.
        if (rc != 0)
            KS_LOG(KsLogLvl::Warning) << "The restored " << object_kind_word(kind) << " " << as_quoted_single(id)
                                      << " keeps the task's mark in its metadata" << std::endl;
    }
}

}  // namespace kestrel::openstack
