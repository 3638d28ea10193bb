#pragma once
// What a backup recorded about the root disk of a server booted from an
// image: the image service's description of the disk, so that a restore can
// upload the bytes as an image of the same kind (or boot a volume from them).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/// One per backup of an image-booted server, archived as "root_disk.conf"
/// beside the disk's bytes ("root_disk.img").
struct root_disk_image {
    std::string image_id;          ///< the backup's temporary image (gone after the backup)
    std::string source_image_id;   ///< the image the server was booted from
    std::string name;              ///< the temporary image's name
    std::string disk_format;       ///< "raw", "qcow2", ...
    std::string container_format;  ///< "bare", ...
    std::uint64_t min_disk = 0;    ///< GiB
    std::uint64_t min_ram = 0;     ///< MiB
    std::uint64_t size = 0;        ///< bytes of the image data
    std::string os_hash_algo;      ///< "sha512", ... (empty when the service gave none)
    std::string os_hash_value;     ///< hex
    std::string checksum;          ///< md5, hex
    std::string root_device;       ///< where the server saw its root disk, as "/dev/vda"
    /// The image's user properties in the service's order, values as text;
    /// the backup's own mark is left out.
    std::vector<std::pair<std::string, std::string>> properties;
    /// Bytes of the disk the data holds (class version 1; 0 in older
    /// records): what a volume taking it must hold, whatever the format.
    std::uint64_t virtual_size = 0;
    std::uint32_t version = 0;  ///< class version of the last save or load
};
