/*
 * Reads the volume snapshot ids an image maps from its block_device_mapping property, a JSON list
 * held inside a string and so parsed a second time. Entries of any other source type are skipped,
 * and each snapshot entry must name a non-empty snapshot_id.
 */
#include "openstack_api/image_mapping.h"

#include <boost/json.hpp>

namespace kestrel::openstack {

namespace json = boost::json;

bool read_mapped_snapshots(const json::object& image, std::vector<std::string>& snapshot_ids, std::string& error) {
    const auto* property = image.if_contains("block_device_mapping");
    // A JSON null counts the same as a missing property: nothing is mapped and the result is true.
    if (property == nullptr || property->is_null()) return true;
    if (!property->is_string()) {
        error = "block_device_mapping is not a string";
        return false;
    }
    boost::system::error_code parse_error;
    const json::value mapping = json::parse(property->get_string(), parse_error);
    // Both a parse error and valid JSON that is not a list, such as an object, give the same error
    // text.
    if (parse_error || !mapping.is_array()) {
        error = "block_device_mapping is not a JSON list";
        return false;
    }
    // Ids collect locally and join snapshot_ids only at the end, so a bad entry leaves the
    // caller's list unchanged even when earlier entries were good.
    std::vector<std::string> found;
    for (const auto& entry : mapping.get_array()) {
        if (!entry.is_object()) {
            error = "an entry of block_device_mapping is not an object";
            return false;
        }
        const auto& object = entry.get_object();
        const auto* source = object.if_contains("source_type");
        if (source == nullptr || !source->is_string() || source->get_string() != "snapshot") continue;
        const auto* id = object.if_contains("snapshot_id");
        if (id == nullptr || !id->is_string() || id->get_string().empty()) {
            error = "a snapshot entry of block_device_mapping names no snapshot";
            return false;
        }
        found.emplace_back(id->get_string());
    }
    snapshot_ids.insert(snapshot_ids.end(), found.begin(), found.end());
    return true;
}

}  // namespace kestrel::openstack
