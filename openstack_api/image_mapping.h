#pragma once
// The volume snapshots an image of a volume-backed server maps: Nova's
// createImage of such a server takes a snapshot of every attached volume and
// records them in the image's "block_device_mapping" property, a JSON list
// held as a string.
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace kestrel::openstack {

/// Appends to `snapshot_ids` the "snapshot_id" of every entry of the image
/// document `image` whose "source_type" is "snapshot". An image without the
/// property maps nothing (true). False, with `error`, when the property is
/// no JSON list of objects.
[[nodiscard]] bool read_mapped_snapshots(const boost::json::object& image, std::vector<std::string>& snapshot_ids,
                                         std::string& error);

}  // namespace kestrel::openstack
