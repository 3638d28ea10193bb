// Volumes through the block-storage service: status, deletion, the
// bootable flag and metadata items.
#include <string>
#include <vector>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/exchange.h"
#include "openstack_api/url_segment.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

// Reads a volume's status from the 'volume' object of a GET answer; a 404 is not an error but sets
// status to "volume-does-not-exist" and returns 0, so a missing volume reads as a status rather
// than a failure.
int curlAPI_base::get_volume_status(const std::string& id, std::string& status) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        Exchange request{.signature = signature, .url = get_volume_url() + "/volumes/" + url_segment(id)};
        request.refused = ": unable to get status for volume " + id + ", got http code: ";
        request.on_not_found = [&status] {
            status = "volume-does-not-exist";
            return 0;
        };
        return read_status(*this, request,
                           {"volume", ": volume object is empty", ": json value is not a 'volume' object",
                            ": json object is empty. Expected volume info"},
                           status);
    });
}

// Deletion counts as done for a 202 and for a 404: both tell the watch the volume is gone, and a
// 404 only logs a warning and returns 0, so deleting a volume twice still succeeds.
int curlAPI_base::delete_volume(const std::string& id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        KS_LOG(KsLogLvl::Info) << "Removing volume '" << id << "' ..." << std::endl;
        Exchange request{.signature = signature, .url = get_volume_url() + "/volumes/" + url_segment(id),
                         .method = DELETE, .expected = 202};
        request.refused = ": unable to delete volume " + id + ", got http code: ";
        request.on_answer = [&](std::int64_t status) {
            if (watch != nullptr && (status == 202 || status == 404)) watch->deleted(ObjectKind::volume, id);
        };
        request.on_not_found = [&] {
            KS_LOG(KsLogLvl::Warning) << signature << ": volume " << as_quoted_single(id) << " does not exist";
            return 0;
        };
        return exchange(*this, request, no_body(*this, signature, 6, [&] {
            KS_LOG(KsLogLvl::Info) << "Volume '" << id << "' was removed successfully" << std::endl;
            return 0;
        }));
    });
}

// Sends one DELETE per key; a key that is already gone counts as removed. The first other failure
// ends the loop and returns its code, leaving the earlier keys removed and the later ones
// untouched; an empty list sends nothing and returns 0.
int curlAPI_base::remove_volume_metadata(const std::string& id, const std::vector<std::string>& keys) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        for (const auto& key : keys) {
            Exchange request{.signature = signature,
                             .url = get_volume_url() + "/volumes/" + url_segment(id) + "/metadata/" + url_segment(key),
                             .method = DELETE,
                             .refused = ": unable to remove metadata item " + key + " of volume " + id +
                                        ", got http code: "};
            request.on_not_found = [] { return 0; };
            if (int rc = exchange(*this, request, no_body(*this, signature, 6, [] { return 0; })); rc != 0) return rc;
        }
        return 0;
    });
}

}  // namespace kestrel::openstack
