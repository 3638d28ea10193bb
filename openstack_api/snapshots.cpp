// Snapshots of volumes through the block-storage service.
#include <string>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/exchange.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/url_segment.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

// Names the "snapshot" member the replies wrap their payload in, with the texts logged for the
// ways it can be absent or malformed.
const Member snapshot_member{"snapshot", ": snapshot object is empty", ": json value is not an object",
                             ": json object is empty. Expected snapshot info", ": server returned not a 'snapshot' object"};

// Builds the POST body by hand; each string goes through json_string_literal so quotes in names
// cannot break the JSON. The name is "snapshot-" plus the volume name, or plus the volume id when
// the name is empty: volume "db" gives "snapshot-db", and an unnamed volume "abc" gives
// "snapshot-abc". force is always true, and metadata is added only when a watch is set.
std::string snapshot_create_body(const std::string& description, const std::string& volume_id,
                                 const std::string& volume_name, const ObjectWatch* watch) {
    return "{\"snapshot\": {\"name\": " + json_string_literal("snapshot-" + (volume_name.empty() ? volume_id : volume_name)) +
           ", \"description\": " + json_string_literal(description) + ", \"volume_id\": " + json_string_literal(volume_id) +
           ", \"force\": true" + (watch != nullptr ? ", \"metadata\": " + marked_metadata({}, watch) : "") + "}}";
}

}  // namespace

int curlAPI_base::create_snapshot(const std::string& description, const std::string& volume_id,
                                  const std::string& volume_name, std::string& snapshot_id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        Exchange request{.signature = signature, .url = get_volume_url() + "/snapshots", .method = POST,
                         .body = snapshot_create_body(description, volume_id, volume_name, watch), .expected = 0};
        // Only 4xx answers count as refusals for the watch; 5xx and success answers are left to
        // the exchange result.
        request.on_answer = [&](std::int64_t status) {
            if (watch != nullptr && status >= 400 && status < 500) watch->refused(ObjectKind::snapshot);
        };
        request.creates = ObjectKind::snapshot;
        // Lets the exchange hand an id it adopts back into snapshot_id, the same output the
        // created-id reader fills.
        request.adopted = [&](const std::string& id) { snapshot_id = id; };
        KS_LOG(KsLogLvl::Info) << "Creating a snapshot for volume " << as_quoted_single(volume_id) << " ..." << std::endl;
        // The watch is asked before any request is sent. When it declines, 2 is returned and
        // nothing is created.
        if (watch != nullptr && !watch->creating(ObjectKind::snapshot)) return 2;
        const int result = exchange(
            *this, request, created_id(*this, signature, 6, snapshot_member, ": got empty ID for created snapshot", snapshot_id));
        // The watch records the new id only after the whole exchange returned 0.
        if (result == 0 && watch != nullptr) watch->created(ObjectKind::snapshot, snapshot_id);
        return result;
    });
}

int curlAPI_base::get_snapshot_status(const std::string& id, std::string& status) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        Exchange request{.signature = signature, .url = get_volume_url() + "/snapshots/" + url_segment(id)};
        request.refused = ": unable to get status for snapshot " + id + ", got http code: ";
        // A copy of the shared member with not_named cleared, so only the status read differs in
        // that one message. snapshot_member itself stays unchanged for the other calls.
        Member status_member = snapshot_member;
        status_member.not_named = nullptr;
        return read_status(*this, request, status_member, status);
    });
}

int curlAPI_base::get_snapshot_volume(const std::string& id, std::string& volume_id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        Exchange request{.signature = signature, .url = get_volume_url() + "/snapshots/" + url_segment(id)};
        request.refused = ": unable to read snapshot " + id + ", got http code: ";
        return exchange(*this, request, member(*this, signature, 6, snapshot_member, [&](const boost::json::object& snapshot) {
            const auto* volume = snapshot.if_contains("volume_id");
            // A missing, non-string or empty volume_id is an error with code 6, and volume_id is
            // left untouched.
            if (volume == nullptr || !volume->is_string() || volume->get_string().empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": snapshot " << as_quoted_single(id) << " names no volume";
                return 6;
            }
            volume_id = std::string(volume->get_string());
            return 0;
        }));
    });
}

int curlAPI_base::delete_snapshot(const std::string& id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        KS_LOG(KsLogLvl::Info) << "Removing snapshot '" << id << "' ..." << std::endl;
        Exchange request{.signature = signature, .url = get_volume_url() + "/snapshots/" + url_segment(id),
                         .method = DELETE, .expected = 202};
        request.refused = ": unable to delete the snapshot " + id + ", got http code: ";
        // The watch is told of the deletion only on exactly 202, the status the request expects.
        request.on_answer = [&](std::int64_t status) {
            if (watch != nullptr && status == 202) watch->deleted(ObjectKind::snapshot, id);
        };
        // The answer to a delete has no body to read, so success is logged from the no_body
        // callback.
        return exchange(*this, request, no_body(*this, signature, 6, [&] {
            KS_LOG(KsLogLvl::Info) << "Snapshot '" << id << "' was removed successfully" << std::endl;
            return 0;
        }));
    });
}

}  // namespace kestrel::openstack
