#pragma once
// Reading the per-volume records of a restored archive.
#include <string>

#include "records/volume.h"

namespace kestrel::openstack {

/// Loads `dir` + "/" + `volume_id` + ".conf" into `record`: 0 read, 7 failure
/// (missing, unreadable or damaged file; logged).
[[nodiscard]] int fill_volume_config(const std::string& dir, const std::string& volume_id, volume& record);

/// The shell command that copies restored device image `image` onto block
/// device `device` in blocks of `block_size_mb` megabytes, written direct and
/// flushed at the end; image and device are one literal word each.
[[nodiscard]] std::string restore_copy_command(const std::string& image, const std::string& device,
                                               unsigned block_size_mb);

}  // namespace kestrel::openstack
