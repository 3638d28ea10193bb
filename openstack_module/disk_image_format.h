#pragma once
// Disk images in the image service's formats, read and converted with
// qemu-img. The format is always named (-f): a probe would read a raw disk
// whose first bytes look like a qcow2 header as that qcow2 image, with the
// backing file its header names.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::openstack {

/// qemu-img's name for the image service's `disk_format` ("vhd" is "vpc");
/// empty for a format qemu-img does not read (iso, ami, ...).
[[nodiscard]] std::string qemu_format(const std::string& disk_format);

/// What an image's header says, as "qemu-img info --output=json" gives it.
struct disk_image_header {
    std::uint64_t virtual_size = 0;  ///< bytes of the disk the image holds
    std::string backing_file;        ///< where unwritten blocks are read from; empty: none
    std::string data_file;           ///< a file outside the image holding its data; empty: none
};

/// Parses the output of "qemu-img info --output=json". False with `error`
/// when it is not such an answer.
[[nodiscard]] bool parse_image_info(std::string_view text, disk_image_header& header, std::string& error);

/// Reads the header of the image file `path` as `disk_format` with qemu-img
/// (a child with a deadline and bounded output). False with `error` when the
/// format is not one qemu-img reads or qemu-img cannot read the file.
[[nodiscard]] bool read_image_header(const std::string& path, const std::string& disk_format,
                                     disk_image_header& header, std::string& error);

/// Why an image cannot be taken on its own: it names a backing file or an
/// external data file. Empty when it names none.
[[nodiscard]] std::string external_file_refusal(const disk_image_header& header);

/// The command that writes the image `path` of `disk_format` (one qemu-img
/// reads) as raw data onto the existing `device`.
[[nodiscard]] std::string convert_to_device_command(const std::string& path, const std::string& disk_format,
                                                    const std::string& device);

}  // namespace kestrel::openstack
