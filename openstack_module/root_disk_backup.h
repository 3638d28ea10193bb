#pragma once
// The root disk of a server booted from an image: it is no volume, so the
// backup asks the compute service for an image of the server (marked and
// journaled like every temporary object), waits until the image service
// holds it, streams its data into the operation directory, verified against
// the image's own hash, and deletes the image. The disk goes into the
// archive as "root_disk.img" beside its record "root_disk.conf".
#include <string>
#include <vector>

#include "openstack_api/curl_api.h"
#include "openstack_module/task_journal.h"
#include "openstack_module/vm_config_capture.h"
#include "records/root_disk_image.h"
#include "records/server_conf.h"

namespace kestrel::openstack {

/// Names of the root disk's files in the archive.
inline constexpr const char* root_disk_archive_name = "root_disk.img";
inline constexpr const char* root_disk_record_archive_name = "root_disk.conf";

/// Where the server sees its root disk: the first disk of the bus its
/// volumes are on ("/dev/vdb" -> "/dev/vda"), "/dev/vda" without volumes.
[[nodiscard]] std::string root_device_of(const std::vector<std::string>& volume_devices);

/// The digest a download of `image` is checked with: its os_hash_algo and
/// os_hash_value when the download can verify that algorithm, else its md5
/// checksum; an empty algorithm when it has neither.
struct ExpectedDigest {
    std::string algorithm;
    std::string hex;
};
[[nodiscard]] ExpectedDigest expected_digest(const root_disk_image& image);

/// Asks for the image of `server` (named `image_name`) between the scripts
/// before and after the snapshots; `image_id` holds it while it exists, for
/// the clean-up. False (logged after `signature`) when it was not made.
[[nodiscard]] bool create_root_disk_image(const std::string& signature, curlAPI& api, const server_conf& server,
                                          const std::string& image_name, std::string& image_id);

/// Waits until the image `image_id` is active, copies its data into
/// `base`.root_disk and its record into `base`.root_disk.config, enters both
/// in `files` and `paths` (to be removed after archiving) and deletes the
/// image (`image_id` cleared). False on every failure, logged after
/// `signature`; no data file is left then.
[[nodiscard]] bool back_up_root_disk(const std::string& signature, curlAPI& api, const server_conf& server,
                                     const std::string& root_device, const std::string& base, std::string& image_id,
                                     BackupFileList& files, std::vector<std::string>& paths);

/// The clean-up of a backup's image: deletes `image_id` (cleared when gone)
/// and the images of creates whose answer was lost (found by the journal's
/// mark). Failures are logged only.
void remove_root_disk_image(curlAPI& api, TaskJournal& journal, std::string& image_id) noexcept;

}  // namespace kestrel::openstack
