/*
 * Builds and sends the image service request that creates an empty image record for a restored
 * root disk. image_create_body turns the record into a JSON object: name, formats and sizes first,
 * then the user properties that are neither reserved members nor keys of the watch's mark, and
 * last the mark itself. create_image posts that body through exchange. It asks the watch for leave
 * before sending, reports a 4xx refusal to it, and on success tells it the new id read from the
 * answer.
 */
#include "openstack_api/image_upload.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/exchange.h"
#include "openstack_api/url_segment.h"

namespace json = boost::json;

namespace kestrel::openstack {

namespace {

// Members of an image that a user property must not set: the service owns
// them, or this request sets them from the record.
constexpr std::array<std::string_view, 24> reserved_image_members{
    "id",         "name",          "status",        "visibility", "protected", "os_hidden",
    "checksum",   "os_hash_algo",  "os_hash_value", "owner",      "size",      "virtual_size",
    "container_format", "disk_format", "created_at", "updated_at", "tags",     "direct_url",
    "min_ram",    "min_disk",      "self",          "file",       "schema",    "locations"};

// Linear search over the 24 reserved names. A key matches only when it is equal byte for byte, so
// "Name" or "ID" is not reserved and passes through as a property.
bool is_image_member(const std::string& key) {
    return std::find(reserved_image_members.begin(), reserved_image_members.end(), key) != reserved_image_members.end();
}

// The collection URL of the image service's v2 API, which create_image posts to.
std::string images_url(curlAPI& api) { return api.get_image_url() + "/v2/images"; }

}  // namespace

std::string image_create_body(const root_disk_image& record, const std::string& name, const ObjectWatch* watch) {
    json::object body;
    body["name"] = name;
    body["disk_format"] = record.disk_format;
    body["container_format"] = record.container_format;
    body["min_disk"] = record.min_disk;
    body["min_ram"] = record.min_ram;
    const MetadataPairs none;
    // With no watch the mark is an empty list, so every non-reserved property goes into the body
    // and the loop after this one adds nothing.
    const MetadataPairs& mark = watch != nullptr ? watch->mark() : none;
    for (const auto& property : record.properties) {
        const std::string& key = property.first;
        // A property whose key the mark also holds is dropped, so the mark's value written below
        // is the one sent. For example, property "x"="1" and mark "x"="2" give "x":"2".
        const bool marks = std::any_of(mark.begin(), mark.end(), [&](const auto& pair) { return pair.first == key; });
        // Reserved keys are skipped so that a recorded property such as "status" or "name" cannot
        // override the service's members or the values set above.
        if (!marks && !is_image_member(key)) body[key] = property.second;
    }
    for (const auto& [key, value] : mark) body[key] = value;
    return json::serialize(body);
}

int create_image(curlAPI& api, const root_disk_image& record, const std::string& name, std::string& id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        Exchange request{.signature = signature,
                         .url = images_url(api),
                         .method = POST,
                         .body = image_create_body(record, name, api.watch),
                         .expected = 201,
                         .refused = ": unable to create an image, got http code: ",
                         .show_body = true};
        // Only a 4xx answer is reported to the watch as a refused image creation; 5xx and success
        // statuses are not.
        request.on_answer = [&](std::int64_t status) {
            if (api.watch != nullptr && status >= 400 && status < 500) api.watch->refused(ObjectKind::image);
        };
        request.creates = ObjectKind::image;
        // If exchange calls adopted, the id it passes becomes the caller's id.
        request.adopted = [&](const std::string& adopted) { id = adopted; };
        // The watch may refuse the creation before any request is sent. The result is then 2, and
        // id is left untouched.
        if (api.watch != nullptr && !api.watch->creating(ObjectKind::image)) return 2;
        // The answer must be an object whose id member is a non-empty string. Otherwise the error
        // is logged and 6 returned, and the watch hears of no creation.
        const int result = exchange(api, request, document(6, [&](const json::object& image) {
            const auto* value = image.if_contains("id");
            if (value == nullptr || !value->is_string() || value->get_string().empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": got no ID of the created image";
                return 6;
            }
            id = std::string(value->get_string());
            return 0;
        }));
        // The watch is told only on success, with the id just read.
        if (result == 0 && api.watch != nullptr) api.watch->created(ObjectKind::image, id);
        return result;
    });
}

}  // namespace kestrel::openstack
