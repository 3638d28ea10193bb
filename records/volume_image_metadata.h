#pragma once
// Image properties a volume inherited from the image it was made from.
#include <cstdint>
#include <string>

/// Members of "volume_image_metadata", each as text.
struct volume_image_metadata {
    std::string image_type;
    std::string distro;
    std::string hw_vif_model;
    std::string hw_qemu_guest_agent;
    std::string hw_disk_bus;
    std::string hw_scsi_model;
    std::string image_id;
    std::string image_name;
    std::string checksum;
    std::string container_format;
    std::string disk_format;
    std::string min_disk;
    std::string min_ram;
    std::string size;
    std::uint32_t version = 0;  ///< class version of the last save or load
};
