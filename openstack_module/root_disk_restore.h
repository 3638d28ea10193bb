#pragma once
// The root disk of a server that booted from an image, as a restore finds it:
// "root_disk.conf" (a root_disk_image record) beside "root_disk.img" (the
// disk's bytes) in the restore directory. It goes back either as an image
// the new server boots from or as a bootable volume.
#include <cstdint>
#include <string>

#include "openstack_api/curl_api.h"
#include "records/root_disk_image.h"
#include "records/volume.h"

namespace kestrel::openstack {

inline constexpr const char* root_disk_record_file = "root_disk.conf";
inline constexpr const char* root_disk_data_file = "root_disk.img";

/// Whether the restore directory holds a root disk record (a backup of an
/// image-booted server).
[[nodiscard]] bool has_root_disk(const std::string& restore_dir);

/// Reads the root disk record of `restore_dir` into `record` and checks the
/// data file beside it (a regular file, not a link or a device); `bytes`
/// receives its size. 0, or 7 (logged) when either is missing or unusable.
[[nodiscard]] int read_root_disk(const std::string& restore_dir, root_disk_image& record, std::uint64_t& bytes);

/// Reads the data file once and compares its length and hash (the one a
/// backup's download verifies) with the record. 0, or 7 (logged, naming what
/// was expected and what was found).
[[nodiscard]] int verify_root_disk_data(const std::string& restore_dir, const root_disk_image& record);

/// Reads the data file's header as the recorded format; `virtual_size`
/// receives the size of the disk it holds. 7 (logged) when the header names
/// a backing file or an external data file, when the disk's size is not the
/// recorded one, or when qemu-img does not read the format and the disk goes
/// to a volume (`as_volume`). The image service takes such a format as it
/// is: `virtual_size` is then the file's length.
[[nodiscard]] int check_root_disk_header(const std::string& restore_dir, const root_disk_image& record,
                                         bool as_volume, std::uint64_t& virtual_size);

/// A root disk restored as a bootable volume: the volume's record and the
/// format its data is converted from.
struct root_disk_copy {
    volume record;
    std::string disk_format;
};

/// The root disk as a bootable volume: `virtual_size` rounded up to whole
/// GiB, at least the image's min_disk, written from the data file converted
/// to raw.
[[nodiscard]] root_disk_copy root_disk_volume(const root_disk_image& record, std::uint64_t virtual_size,
                                              const std::string& name, const std::string& zone);

/// Uploads the data file of `restore_dir` into the queued image `id` and
/// waits until the image is "active". False (logged after `signature`) when
/// the upload fails or the image turns "killed" or "deleted" or the wait
/// times out.
[[nodiscard]] bool fill_root_disk_image(const std::string& signature, curlAPI& api, const std::string& restore_dir,
                                        const std::string& id);

}  // namespace kestrel::openstack
