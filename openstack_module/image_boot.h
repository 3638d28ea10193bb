#pragma once
// Telling a server booted from an image from one booted from a volume.
#include <string>
#include <vector>

#include "records/server_conf.h"

namespace kestrel::openstack {

/// True when `device` (as "/dev/vda") is where the compute service puts a
/// server's root disk: the first disk of its bus (vda, sda, hda, xvda).
[[nodiscard]] bool is_root_device_name(const std::string& device);

/// A server boots from an image when its "image" names one and none of its
/// volumes is attached at the root device; `volume_devices` are the devices
/// of the server's volume attachments. Its root disk is then a local disk of
/// the hypervisor, which a backup of its volumes would leave out.
[[nodiscard]] bool boots_from_image(const server_conf& server, const std::vector<std::string>& volume_devices);

}  // namespace kestrel::openstack
