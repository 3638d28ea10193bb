#include "openstack_module/image_boot.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrel::openstack {

bool is_root_device_name(const std::string& device) {
    constexpr std::array<std::string_view, 4> roots{"/dev/vda", "/dev/sda", "/dev/hda", "/dev/xvda"};
    return std::find(roots.begin(), roots.end(), device) != roots.end();
}

bool boots_from_image(const server_conf& server, const std::vector<std::string>& volume_devices) {
    // A server booted from a volume shows no image, unless it was made with
    // both an image and a boot volume: then that volume holds the root device.
    return !server.image_id.empty() &&
           std::none_of(volume_devices.begin(), volume_devices.end(), is_root_device_name);
}

}  // namespace kestrel::openstack
