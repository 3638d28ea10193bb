#pragma once
// Reading the per-volume records of a restored archive.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "records/volume.h"

namespace kestrel::openstack {

/// Loads `dir` + "/" + `volume_id` + ".conf" into `record`: 0 read, 7 failure
/// (missing, unreadable or damaged file; logged).
[[nodiscard]] int fill_volume_config(const std::string& dir, const std::string& volume_id, volume& record);

/// Whether the recorded volume `record` was attached at the server's root
/// device (as "/dev/vda"): the server booted from it.
[[nodiscard]] bool recorded_at_root_device(const volume& record);

/// The position in `recorded` of the volume the server booted from: the one
/// recorded at the root device, never one guessed from a bootable flag (a
/// data volume made from an image is bootable too). nullopt when none is;
/// false (logged after `signature`) when several are.
[[nodiscard]] bool recorded_boot_volume(const std::string& signature, const std::vector<volume>& recorded,
                                        std::optional<std::size_t>& position);

/// The shell command that copies restored device image `image` onto block
/// device `device` in blocks of `block_size_mb` megabytes, written direct and
/// flushed at the end; image and device are one literal word each.
[[nodiscard]] std::string restore_copy_command(const std::string& image, const std::string& device,
                                               unsigned block_size_mb);

}  // namespace kestrel::openstack
