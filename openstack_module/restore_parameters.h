#pragma once
// The user's choices for rebuilding a server at restore, as read from the
// task's module parameters.
#include <string>

#include "records/openstack_server_parameters.h"

namespace kestrel::openstack {

/// Restore parameters that deployment and the volume restore use.
struct restore_choices {
    openstack_server_parameters server;  ///< network, address, group, flavor, zone
    std::string image_id;                ///< image_uuid, or empty
    std::string new_name;                ///< new_name, or empty
    std::string volume_type;             ///< volume_type_id, or empty
    bool keep_name = false;              ///< keep_original_vm_name
    bool server_group_passed = false;    ///< server_group_id given at all (even empty)
    bool root_disk_as_volume = false;    ///< root_disk_as "volume": an image-booted server's root disk as a volume
};

/// Smallest, largest and default copy block size in MB.
inline constexpr unsigned dd_block_size_min = 1;
inline constexpr unsigned dd_block_size_max = 100;
inline constexpr unsigned dd_block_size_default = 5;

/// Whether `text` may name a file of the restore directory that the archive
/// chose (a device image, a volume id): one plain name of letters, digits,
/// '.', '_' and '-', never "." or "..". Archives are outside input.
[[nodiscard]] bool is_safe_restore_name(const std::string& text);

}  // namespace kestrel::openstack
