/*
 * Finds and inspects snapshots, volumes, servers and images by a metadata mark. The URL helpers
 * pick the service root and path for each kind, and read_marked_object turns one JSON item of a
 * list or show answer into a MarkedObject. list_marked walks every page of a kind with read_pages
 * and keeps the ids whose metadata carry the mark. find_made_anyway runs that listing with the
 * client's extra_headers and marked_create set aside, then restores them. show_marked reads one
 * object and turns a 404 into a MarkedObject whose exists is false.
 */
#include "openstack_api/marked_objects.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/pagination.h"
#include "openstack_api/url_segment.h"

namespace kestrel::openstack {

namespace json = boost::json;

namespace {

std::string member(ObjectKind kind) { return object_kind_word(kind); }
// The plural is the kind word with "s" appended; it serves both in URLs and as the array key of
// list answers.
std::string collection(ObjectKind kind) { return member(kind) + "s"; }

// Snapshots and volumes are the block-storage service's, servers the compute
// service's; images are listed and shown by the image service, unwrapped,
// their properties members of their own.
std::string list_url(const curlAPI_base& client, ObjectKind kind) {
    if (kind == ObjectKind::image) return client.get_image_url() + "/v2/images";
    const std::string root = kind == ObjectKind::server ? client.get_compute_url() : client.get_volume_url();
    return root + "/" + collection(kind) + "/detail";
}
std::string show_url(const curlAPI_base& client, ObjectKind kind, const std::string& id) {
    if (kind == ObjectKind::image) return client.get_image_url() + "/v2/images/" + url_segment(id);
    const std::string root = kind == ObjectKind::server ? client.get_compute_url() : client.get_volume_url();
    return root + "/" + collection(kind) + "/" + url_segment(id);
}
const json::value* shown_item(const json::value& document, ObjectKind kind) {
    if (kind == ObjectKind::image) return &document;
    // Other kinds wrap the shown object under their singular word as key; a missing key or a
    // non-object answer gives null, which show_marked reports as 6.
    return document.is_object() ? document.get_object().if_contains(member(kind)) : nullptr;
}

}  // namespace

bool carries_mark(const MetadataPairs& metadata, const MetadataPairs& mark) {
    // The explicit empty check is needed because all_of over an empty range is true. Each pair is
    // searched linearly in `metadata`, and extra pairs in `metadata` do not matter.
    return !mark.empty() && std::all_of(mark.begin(), mark.end(), [&](const auto& pair) {
        return std::find(metadata.begin(), metadata.end(), pair) != metadata.end();
    });
}

// A false return touches neither `id` nor `object`; otherwise `object` is reset first, so nothing
// from an earlier read survives.
bool read_marked_object(const json::object& item, std::string& id, MarkedObject& object) {
    const auto* id_value = item.if_contains("id");
    if (id_value == nullptr || !id_value->is_string()) return false;
    id = std::string(id_value->get_string());
    object = {};
    object.exists = true;
    if (const auto* status = item.if_contains("status"); status != nullptr && status->is_string())
        object.status = std::string(status->get_string());
    const auto* metadata = item.if_contains("metadata");
    // An image is recognised by having no "metadata" but a "disk_format"; then all its string
    // members, id and status included, count as metadata. Non-string values are skipped in both
    // branches, so a mark can only match string pairs.
    if (metadata == nullptr && item.contains("disk_format")) {
        for (const auto& pair : item)  // an image: its properties stand beside its members
            if (pair.value().is_string())
                object.metadata.emplace_back(std::string(pair.key()), std::string(pair.value().get_string()));
    } else if (metadata != nullptr && metadata->is_object()) {
        for (const auto& pair : metadata->get_object())
            if (pair.value().is_string())
                object.metadata.emplace_back(std::string(pair.key()), std::string(pair.value().get_string()));
    }
    // Attachment entries without a string server_id are skipped.
    if (const auto* attachments = item.if_contains("attachments"); attachments != nullptr && attachments->is_array()) {
        for (const auto& attachment : attachments->get_array()) {
            const auto* server = attachment.is_object() ? attachment.get_object().if_contains("server_id") : nullptr;
            if (server != nullptr && server->is_string()) object.attached_to.emplace_back(server->get_string());
        }
    }
    return true;
}

int list_marked(curlAPI_base& client, ObjectKind kind, const MetadataPairs& mark,
                std::vector<std::string>& ids) noexcept {
    try {
        const std::string name = collection(kind);
        // read_pages calls the lambda once per page with that page's answer, and the lambda sets
        // `next` to the following page, empty at the last; 6 is the failure code handed to
        // read_pages.
        return read_pages(
            client, list_url(client, kind), false, __PRETTY_FUNCTION__, 6,
            [&](const std::string& response, std::string& next) {
                if (client.http_code != 200) {
                    KS_LOG_FN(KsLogLvl::Error) << ": unable to list " << name << ", got http code: "
                                               << client.http_code << ", API response: " << response;
                    return 2;
                }
                json::value document;
                if (parse_result_string(response, document) != 0) return 6;
                const auto* items = document.is_object() ? document.get_object().if_contains(name) : nullptr;
                if (items == nullptr || !items->is_array()) {
                    KS_LOG_FN(KsLogLvl::Error) << ": the answer holds no array " << name;
                    return 6;
                }
                // Elements that are not objects or have no string id are skipped rather than
                // treated as errors; ids are appended, so earlier contents of `ids` remain.
                for (const auto& item : items->get_array()) {
                    std::string id;
                    MarkedObject object;
                    if (item.is_object() && read_marked_object(item.get_object(), id, object) &&
                        carries_mark(object.metadata, mark))
                        ids.push_back(id);
                }
                if (kind == ObjectKind::image) {  // "next": "/v2/images?marker=...&limit=..."
                    const auto* link = document.get_object().if_contains("next");
                    const std::string text = link != nullptr && link->is_string() ? std::string(link->get_string()) : "";
                    // Only the query after '?' is kept; a link without '?', or no link at all,
                    // gives an empty `next`.
                    next = text.find('?') == std::string::npos ? "" : text.substr(text.find('?') + 1);
                    return 0;
                }
                // The other services name their next page in a member called the plural plus
                // "_links"; without it this page is the last.
                const auto* links = document.get_object().if_contains(name + "_links");
                if (links == nullptr) {
                    next.clear();
                    return 0;
                }
                return read_links(*links, name + "_links", next, __PRETTY_FUNCTION__, 6);
            });
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

bool find_made_anyway(curlAPI_base& client, ObjectKind kind, ObjectWatch& watch, std::string& id) noexcept {
    try {
        // The look-up is a plain read: no microversion of the create, no adoption of its own.
        const std::vector<std::string> headers = std::exchange(client.extra_headers, {});
        const std::optional<ObjectKind> create = std::exchange(client.marked_create, std::nullopt);
        std::vector<std::string> found;
        const int rc = list_marked(client, kind, watch.mark(), found);
        client.extra_headers = headers;
        client.marked_create = create;
        if (rc != 0) return false;
        id.clear();
        // Ids the watch already knows are skipped. With found a, b, c and a known, `id` becomes b
        // and c is reported to the watch as created.
        for (const auto& item : found) {
            if (watch.knows(kind, item)) continue;
            if (id.empty()) id = item;
            else watch.created(kind, item);
        }
        return !id.empty();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return false;
}

int show_marked(curlAPI_base& client, ObjectKind kind, const std::string& id, MarkedObject& object) noexcept {
    try {
        std::string response;
        // Any failure of the request itself gives 2 before the status is looked at.
        if (client.process_curl_api_request(show_url(client, kind, id), GET, response, "", false, true) != 0)
            return 2;
        // A 404 is success with a reset object, whose exists is false.
        if (client.http_code == 404) {
            object = {};
            return 0;
        }
        if (client.http_code != 200) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to show " << member(kind) << " " << id
                                       << ", got http code: " << client.http_code << ", API response: " << response;
            return 2;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 6;
        const auto* item = shown_item(document, kind);
        // The id read from the answer is discarded; the caller's `id` is the one asked for.
        std::string shown;
        if (item == nullptr || !item->is_object() || !read_marked_object(item->get_object(), shown, object)) {
            KS_LOG_FN(KsLogLvl::Error) << ": the answer holds no " << member(kind) << " object";
            return 6;
        }
        return 0;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

}  // namespace kestrel::openstack
