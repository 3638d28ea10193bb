// Whole volume records of the block-storage service: reading, creating and
// removing them.
#include <algorithm>
#include <string>
#include <vector>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/exchange.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/record_readers.h"
#include "openstack_api/url_segment.h"
#include "utils/quoting.h"

using kestrel::as_quoted_single;
using kestrel::openstack::add_string_in_quotes;
using kestrel::openstack::created_id;
using kestrel::openstack::Exchange;
using kestrel::openstack::guarded;
using kestrel::openstack::member;
using kestrel::openstack::read_volume;
using kestrel::openstack::json_string_literal;
using kestrel::openstack::volume_attachment_status;

namespace {

// The recorded size goes into the body as a number; anything but digits is
// sent as a string (which the service refuses) so it cannot change the body.
std::string size_value(const std::string& size) {
    // A size counts as a number only when it is non-empty and every character is an ASCII digit:
    // "40" passes and goes in bare, while "", "-1" or "4.5" fail and go through
    // json_string_literal instead.
    const bool digits = !size.empty() && std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? size : json_string_literal(size);
}

// The body of a volume creation: a copy of `source`, from the snapshot when
// `snapshot_id` is not empty.
std::string volume_create_body(const volume& source, const std::string& snapshot_id,
                               const kestrel::openstack::ObjectWatch* watch) {
    // The size opens the body and the availability zone follows it; the fields after the branch
    // are shared by both kinds of creation.
    std::string body = "{\"volume\": {\"size\": " + size_value(source.size);
    body += ", \"availability_zone\": " + add_string_in_quotes(source.availability_zone);
    // Without a snapshot the new volume copies the source: an image reference only when bootable
    // is exactly the text "true", the source's description, and its metadata handed with the watch
    // to marked_metadata.
    if (snapshot_id.empty()) {
        if (source.bootable == "true") body += ", \"imageRef\": " + add_string_in_quotes(source.image_metadata.image_id);
        body += ", \"description\": " + add_string_in_quotes(source.description);
        body += ", \"metadata\": " + kestrel::openstack::marked_metadata(source.metadata, watch);
    } else {
        // From a snapshot the source's description and metadata are left out: the description
        // names the snapshot, e.g. "Based on snapshot s1" for id s1, and metadata is sent only
        // when there is a watch to mark an empty set.
        body += ", \"snapshot_id\": " + add_string_in_quotes(snapshot_id);
        body += ", \"description\": " + json_string_literal("Based on snapshot " + snapshot_id);
        if (watch != nullptr) body += ", \"metadata\": " + kestrel::openstack::marked_metadata({}, watch);
    }
    body += ", \"volume_type\": " + add_string_in_quotes(source.volume_type);
    body += ", \"consistencygroup_id\": " + add_string_in_quotes(source.consistencygroup_id);
    body += ", \"name\": " + add_string_in_quotes(source.name);
    // Closes the inner volume object and then the outer one.
    body += "}}";
    return body;
}

}  // namespace

// Reads one volume with a GET on its id, passed through url_segment; the answer's 'volume' member
// is handed to read_volume, which fills record, and callers treat any nonzero result as failure.
int curlAPI::get_volume_info(const std::string& id, volume& record) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        const Exchange request{.signature = signature,
                               .url = get_volume_url() + "/volumes/" + kestrel::openstack::url_segment(id),
                               .refused = ": unable to get details for volume " + id + ", got http code: "};
        return exchange(*this, request,
                        member(*this, signature, 6,
                               {"volume", ": volume object is empty", ": json value is not a 'volume' object",
                                ": json object is empty. Expected volume info"},
                               [&](const boost::json::object& object) { return read_volume(object, record, signature); }));
    });
}

// The snapshot id by value: the signature is what the messages name.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
// cppcheck-suppress passedByValue ; the signature is what the messages name
int curlAPI::create_volume(const volume& source, std::string& new_id, std::string snapshot_id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        using kestrel::openstack::ObjectKind;
        Exchange request{.signature = signature,
                         .url = get_volume_url() + "/volumes",
                         .method = kestrel::openstack::POST,
                         .body = volume_create_body(source, snapshot_id, watch),
                         .expected = 202,
                         .refused = ": unable to create a volume, got http code: ",
                         .show_body = true};
        // Only a 4xx answer is reported to the watch as a refusal; a 5xx answer is not.
        request.on_answer = [&](std::int64_t status) {
            if (watch != nullptr && status >= 400 && status < 500) watch->refused(ObjectKind::volume);
        };
        // The creation is declared to the exchange as a volume, and the id it hands to adopted
        // ends up in new_id.
        request.creates = ObjectKind::volume;
        request.adopted = [&](const std::string& id) { new_id = id; };
        const kestrel::openstack::Member created{"volume", ": volume object is empty", ": json value is not an object",
                                                 ": json object is empty. Expected volume info",
                                                 ": server returned not a 'volume' object"};
        // The watch can veto the creation before any request is sent; the call then returns 2 and
        // new_id is left as it was.
        if (watch != nullptr && !watch->creating(ObjectKind::volume)) return 2;
        const int result =
            exchange(*this, request, created_id(*this, signature, 6, created, ": got empty ID for created volume", new_id));
        // The watch records the volume only after a successful exchange, under the id taken from
        // the answer.
        if (result == 0 && watch != nullptr) watch->created(ObjectKind::volume, new_id);
        return result;
    });
}

// Deletes only the entries not marked attached; a failed deletion is logged and the loop goes on,
// so the caller learns nothing of it.
void curlAPI::remove_volumes(const std::vector<volume_attachment_status>& volumes) noexcept {
    for (const auto& entry : volumes) {
        if (entry.attached) continue;
        if (delete_volume(entry.volume_id) != 0) {
            KS_LOG_FN(KsLogLvl::Warning) << ": unable to delete volume '" << entry.volume_id << "'";
        }
    }
}

// Unlike the overload above, deletes every record whatever its attachment, logging each failure
// and going on.
void curlAPI::remove_volumes(const std::vector<volume>& volumes) noexcept {
    for (const auto& record : volumes) {
        if (delete_volume(record.id) != 0) {
            KS_LOG_FN(KsLogLvl::Warning) << ": unable to delete volume " << as_quoted_single(record.id);
        }
    }
}

void curlAPI::detach_and_remove_volumes(std::vector<volume_attachment_status>& volumes,
                                        const std::string& server_id) noexcept {
    // Its result is in the flags: remove_volumes deletes only what is detached.
    (void)detach_volumes(volumes, server_id);
    remove_volumes(volumes);
}

// Volumes are handled before snapshots; the results of the snapshot deletions are dropped, so
// every id is tried.
void curlAPI::clean_after_backup(const std::vector<std::string>& snapshot_ids,
                                 std::vector<volume_attachment_status>& volumes,
                                 const std::string& server_id) noexcept {
    detach_and_remove_volumes(volumes, server_id);
    for (const auto& snapshot_id : snapshot_ids) (void)delete_snapshot(snapshot_id);
}

