#pragma once
// Finding a task's temporary objects by the mark they carry: after a create
// whose answer never came, and for the journals of runs that were killed.
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "openstack_api/object_watch.h"

namespace kestrel::openstack {

class curlAPI_base;

/// A snapshot, volume, server or image as a clean-up must know it.
struct MarkedObject {
    bool exists = false;  ///< false: the service no longer knows it (404)
    std::string status;
    MetadataPairs metadata;
    std::vector<std::string> attached_to;  ///< servers of a volume's attachments
};

/// Whether `metadata` holds every pair of `mark` (an empty mark matches nothing).
[[nodiscard]] bool carries_mark(const MetadataPairs& metadata, const MetadataPairs& mark);

/// Reads id, status, metadata and attachment servers of one listed or shown
/// object; the metadata of an image (an object with "disk_format") are its
/// string members. False when it has no string id.
[[nodiscard]] bool read_marked_object(const boost::json::object& item, std::string& id, MarkedObject& object);

/// Ids of the project's snapshots, volumes, servers or images (every page) that carry `mark`;
/// appended to `ids`. 0, 2 (request or status) or 6 (answer).
[[nodiscard]] int list_marked(curlAPI_base& client, ObjectKind kind, const MetadataPairs& mark,
                              std::vector<std::string>& ids) noexcept;

/// After a busy answer to a create of `kind` carrying the mark of `watch`:
/// the first object of the mark the watch does not know goes to `id`, any
/// further one is told to the watch as created (so the task removes it).
/// True when one was found.
[[nodiscard]] bool find_made_anyway(curlAPI_base& client, ObjectKind kind, ObjectWatch& watch, std::string& id) noexcept;

/// Shows one snapshot, volume, server or image. 0 (`object.exists` false for a 404), 2 or 6.
[[nodiscard]] int show_marked(curlAPI_base& client, ObjectKind kind, const std::string& id,
                              MarkedObject& object) noexcept;

}  // namespace kestrel::openstack
