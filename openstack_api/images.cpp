// The temporary image of a server through the compute and image services.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/exchange.h"
#include "openstack_api/image_mapping.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/marked_objects.h"
#include "openstack_api/record_readers.h"
#include "openstack_api/url_segment.h"
#include "records/root_disk_image.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace json = boost::json;

namespace {

/// The first compute microversion whose createImage answers the image id.
constexpr const char* image_id_microversion = "X-OpenStack-Nova-API-Version: 2.45";

// A key as a JSON pointer's token: "~" and "/" escaped.
std::string json_pointer_token(const std::string& key) {
    // Builds the token one character at a time. "~" becomes "~0" and "/" becomes "~1", so the key
    // "a/b~c" gives the token "a~1b~0c", and "/" + token is a JSON Patch path.
    std::string token;
    for (const char c : key) token += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return token;
}

std::string image_url_of(const curlAPI_base& client, const std::string& id) {
    // The id passes through url_segment before it is appended to the image service's v2 path.
    return client.get_image_url() + "/v2/images/" + url_segment(id);
}

}  // namespace

int curlAPI_base::create_server_image(const std::string& server_id, const std::string& name,
                                      std::string& image_id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        // The image name is escaped by json_string_literal, and the watch's mark (via
        // marked_metadata) becomes the image metadata. The microversion header is sent so that the
        // answer can carry image_id.
        Exchange request{.signature = signature,
                         .url = get_compute_url() + "/servers/" + url_segment(server_id) + "/action",
                         .method = POST,
                         .body = "{\"createImage\": {\"name\": " + json_string_literal(name) +
                                 ", \"metadata\": " + marked_metadata({}, watch) + "}}",
                         .headers = {image_id_microversion},
                         .expected = 202};
        request.refused = ": unable to create an image of server " + server_id + ", got http code: ";
        // A 4xx answer is reported to the watch as a refused image creation.
        request.on_answer = [&](std::int64_t status) {
            if (watch != nullptr && status >= 400 && status < 500) watch->refused(ObjectKind::image);
        };
        request.creates = ObjectKind::image;
        request.adopted = [&](const std::string& id) { image_id = id; };
        KS_LOG(KsLogLvl::Info) << "Creating an image of server " << as_quoted_single(server_id) << " ..." << std::endl;
        // The watch may refuse the creation; the result is then 2 and no request is sent.
        if (watch != nullptr && !watch->creating(ObjectKind::image)) return 2;
        const int result = exchange(*this, request, [&](const std::string& response) {
            json::value parsed;
            // An empty, unparsable or non-object answer leaves image_id as it was. Only a string
            // image_id member overwrites it.
            if (!response.empty() && parse_result_string(response, parsed) == 0 && parsed.is_object()) {
                if (const auto* id = parsed.get_object().if_contains("image_id"); id != nullptr && id->is_string())
                    image_id = std::string(id->get_string());
            }
            // Done once an id is known, or when there is no watch whose mark could find one; in
            // that case an empty id gives 6.
            if (!image_id.empty() || watch == nullptr) return image_id.empty() ? 6 : 0;
            // An older service names the image in its Location header only:
            // the mark finds it.
            std::vector<std::string> found;
            // The images carrying the mark are listed. Exactly one match is taken; zero or several
            // matches, or a failed listing, leave the id empty and give 6.
            if (list_marked(*this, ObjectKind::image, watch->mark(), found) == 0 && found.size() == 1)
                image_id = found.front();
            return image_id.empty() ? 6 : 0;
        });
        if (result == 0 && watch != nullptr) watch->created(ObjectKind::image, image_id);
        // Logged only when no id was found; other failures of 6 with an id keep quiet here.
        if (result == 6 && image_id.empty())
            KS_LOG(KsLogLvl::Error) << signature << ": the answer names no image of server " << server_id;
        return result;
    });
}

int curlAPI_base::get_image(const std::string& id, root_disk_image& record, std::string& status) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        Exchange request{.signature = signature, .url = image_url_of(*this, id)};
        request.refused = ": unable to read image " + id + ", got http code: ";
        // A static, so the reference handed to read_image outlives this call when there is no
        // watch.
        static const MetadataPairs no_mark;
        return exchange(*this, request, document(6, [&](const json::object& object) {
            return read_image(object, watch != nullptr ? watch->mark() : no_mark, record, status, signature);
        }));
    });
}

int curlAPI_base::get_image_status(const std::string& id, std::string& status) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        Exchange request{.signature = signature, .url = image_url_of(*this, id)};
        request.refused = ": unable to get status for image " + id + ", got http code: ";
        // A 404 counts as success with status "deleted", so a caller polling the status sees a
        // removed image as deleted instead of failing.
        request.on_not_found = [&] {
            status = "deleted";
            return 0;
        };
        return exchange(*this, request, document(6, [&](const json::object& object) {
            // A missing status member leaves status unchanged. as_string throws when the member is
            // not a string.
            if (const auto* value = object.if_contains("status")) status = std::string(value->as_string());
            return 0;
        }));
    });
}

int curlAPI_base::delete_image(const std::string& id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        KS_LOG(KsLogLvl::Info) << "Removing image '" << id << "' ..." << std::endl;
        Exchange request{.signature = signature, .url = image_url_of(*this, id), .method = DELETE, .expected = 204};
        request.refused = ": unable to delete the image " + id + ", got http code: ";
        // The watch forgets the image on 204 and also on 404, since both mean the image no longer
        // exists.
        request.on_answer = [&](std::int64_t status) {
            if (watch != nullptr && (status == 204 || status == 404)) watch->deleted(ObjectKind::image, id);
        };
        // Deleting an image that is already gone returns 0.
        request.on_not_found = [&] {
            KS_LOG(KsLogLvl::Info) << "Image '" << id << "' is gone already" << std::endl;
            return 0;
        };
        return exchange(*this, request, no_body(*this, signature, 6, [&] {
            KS_LOG(KsLogLvl::Info) << "Image '" << id << "' was removed successfully" << std::endl;
            return 0;
        }));
    });
}

int curlAPI_base::remove_image_properties(const std::string& id, const std::vector<std::string>& keys) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        MarkedObject image;
        // Reads the image and its metadata through show_marked; its failure code is returned as
        // is.
        if (int rc = show_marked(*this, ObjectKind::image, id, image); rc != 0) return rc;
        json::array changes;
        for (const auto& key : keys) {
            const bool has = std::any_of(image.metadata.begin(), image.metadata.end(),
                                         [&](const auto& pair) { return pair.first == key; });
            // Only keys the image actually has get a remove operation, since JSON Patch requires a
            // removed path to exist. With keys {"a","b"} and metadata holding only "a", the body
            // is one remove of "/a".
            if (has) changes.push_back(json::object{{"op", "remove"}, {"path", "/" + json_pointer_token(key)}});
        }
        // No request is sent when the image does not exist or has none of the keys; both cases
        // give 0.
        if (!image.exists || changes.empty()) return 0;
        Exchange request{.signature = signature,
                         .url = image_url_of(*this, id),
                         .method = PATCH,
                         .body = json::serialize(changes),
                         .refused = ": unable to remove properties of image " + id + ", got http code: ",
                         .show_body = true};
        // An image deleted between the read and the patch is not a failure.
        request.on_not_found = [] { return 0; };
        // The body of a successful answer is ignored.
        return exchange(*this, request, [](const std::string&) { return 0; });
    });
}

int curlAPI_base::get_image_snapshots(const std::string& id, std::vector<std::string>& snapshot_ids) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        Exchange request{.signature = signature, .url = image_url_of(*this, id)};
        request.refused = ": unable to read image " + id + ", got http code: ";
        return exchange(*this, request, document(6, [&](const json::object& object) {
            std::string error;
            // read_mapped_snapshots fills snapshot_ids from the image object; when it returns
            // false, its error text is logged and the result is 6.
            if (read_mapped_snapshots(object, snapshot_ids, error)) return 0;
            KS_LOG(KsLogLvl::Error) << signature << ": image " << as_quoted_single(id) << ": " << error;
            return 6;
        }));
    });
}

int curlAPI_base::get_server_task_state(const std::string& id, std::string& task_state) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        Exchange request{.signature = signature, .url = get_compute_url() + "/servers/" + url_segment(id)};
        request.refused = ": unable to read server " + id + ", got http code: ";
        // The server member must be present, be an object and be non-empty; these texts are what
        // member logs when one of these checks fails.
        const Member server_member{"server", ": server object is empty", ": json value is not an object",
                                   ": json object is empty. Expected server info"};
        return exchange(*this, request, member(*this, signature, 6, server_member, [&](const json::object& server) {
            const auto* state = server.if_contains("OS-EXT-STS:task_state");
            // A missing or non-string task_state (JSON null included) gives an empty string, so
            // callers can test for empty.
            task_state = state != nullptr && state->is_string() ? std::string(state->get_string()) : std::string();
            return 0;
        }));
    });
}

}  // namespace kestrel::openstack
