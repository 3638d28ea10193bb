/*
 * Checks and restores the root disk found in a restore directory. read_root_disk fills the record
 * that the later steps take. verify_root_disk_data compares the data file's length and hash with
 * that record. check_root_disk_header yields the virtual size that root_disk_volume turns into a
 * bootable volume's record. For the image path, KsModuleOpenstack::restore_root_disk_image creates
 * an image, stores its id in restore_made before anything else can fail, and has
 * fill_root_disk_image upload and wait. The free functions return 0 or 7, or a bool, and log their
 * own failures.
 */
#include "openstack_module/root_disk_restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logging/ks_log.h"
#include "openstack_api/image_transfer.h"
#include "openstack_api/image_upload.h"
#include "openstack_api/url_segment.h"
#include "openstack_module/cloud_waits.h"
#include "openstack_module/disk_image_format.h"
#include "openstack_module/ks_module_openstack.h"
#include "openstack_module/root_disk_backup.h"
#include "records/config_archive.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

bool has_root_disk(const std::string& restore_dir) {
    std::error_code ignored;
    // The error_code overload makes an unreadable directory count as no root disk instead of
    // throwing.
    return std::filesystem::exists(std::filesystem::path(restore_dir) / root_disk_record_file, ignored);
}

int read_root_disk(const std::string& restore_dir, root_disk_image& record, std::uint64_t& bytes) {
    const std::string path = restore_dir + "/" + root_disk_record_file;
    const std::string data = restore_dir + "/" + root_disk_data_file;
    try {
        // A false return and a thrown exception both end in the same 7.
        if (!kestrel::load_config_file(path, record)) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to read the root disk record " << as_quoted_single(path);
            return 7;
        }
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": unable to read the root disk record " << as_quoted_single(path) << ": "
                                   << e.what();
        return 7;
    }
    // A link or a device would upload what the archive did not hold.
    struct stat status {};
    // lstat reports on a symbolic link itself, not on its target, so the S_ISREG test below
    // rejects links as well as devices.
    if (::lstat(data.c_str(), &status) != 0) {
        KS_LOG_FN(KsLogLvl::Error) << ": the root disk's data " << as_quoted_single(data)
                                   << " is missing: " << std::strerror(errno);
        return 7;
    }
    if (!S_ISREG(status.st_mode)) {
        KS_LOG_FN(KsLogLvl::Error) << ": the root disk's data " << as_quoted_single(data) << " is not a regular file";
        return 7;
    }
    // bytes is set only on success; the caller's value is untouched on every 7.
    bytes = static_cast<std::uint64_t>(status.st_size);
    return 0;
}

int verify_root_disk_data(const std::string& restore_dir, const root_disk_image& record) {
    const std::string data = restore_dir + "/" + root_disk_data_file;
    const ExpectedDigest expected = expected_digest(record);
    FileDigest found;
    std::string error;
    if (!file_digest(data, expected.algorithm, found, error)) {
        KS_LOG_FN(KsLogLvl::Error) << ": unable to check the root disk's data: " << error;
        return 7;
    }
    // The length is compared before the empty-algorithm case, so a record without any hash still
    // has its size checked.
    if (found.bytes != record.size) {
        KS_LOG_FN(KsLogLvl::Error) << ": the root disk's data " << as_quoted_single(data) << " holds " << found.bytes
                                   << " bytes, the backup recorded " << record.size;
        return 7;
    }
    if (expected.algorithm.empty()) {
        KS_LOG(KsLogLvl::Warning) << "The root disk's record holds no hash: only the length of "
                                  << as_quoted_single(data) << " is checked";
        return 0;
    }
    std::string want = expected.hex;
    // Only the recorded side is lowered, so an upper-case "AB12" in the record matches a found hex
    // of "ab12"; found.hex is compared as file_digest returns it.
    std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
    if (found.hex != want) {
        KS_LOG_FN(KsLogLvl::Error) << ": the " << expected.algorithm << " of the root disk's data "
                                   << as_quoted_single(data) << " is " << found.hex << ", the backup recorded "
                                   << expected.hex;
        return 7;
    }
    return 0;
}

int check_root_disk_header(const std::string& restore_dir, const root_disk_image& record, bool as_volume,
                           std::uint64_t& virtual_size) {
    const std::string data = restore_dir + "/" + root_disk_data_file;
    // For an image restore in a format qemu-img does not name, the header is not read at all, and
    // the recorded size stands in as the disk's size.
    if (qemu_format(record.disk_format).empty() && !as_volume) {
        virtual_size = record.size;
        return 0;
    }
    disk_image_header header;
    std::string error;
    if (!read_image_header(data, record.disk_format, header, error)) {
        KS_LOG_FN(KsLogLvl::Error) << ": unable to read the root disk " << as_quoted_single(data) << " as "
                                   << as_quoted_single(record.disk_format) << ": " << error;
        return 7;
    }
    if (const std::string refusal = external_file_refusal(header); !refusal.empty()) {
        KS_LOG_FN(KsLogLvl::Error) << ": refusing the root disk " << as_quoted_single(data) << ": " << refusal;
        return 7;
    }
    // A recorded virtual_size of 0 skips this comparison, and the header's value is taken as it
    // is.
    if (record.virtual_size != 0 && header.virtual_size != record.virtual_size) {
        KS_LOG_FN(KsLogLvl::Error) << ": the root disk " << as_quoted_single(data) << " holds a disk of "
                                   << header.virtual_size << " bytes, the backup recorded " << record.virtual_size;
        return 7;
    }
    virtual_size = header.virtual_size;
    return 0;
}

root_disk_copy root_disk_volume(const root_disk_image& record, std::uint64_t virtual_size, const std::string& name,
                                const std::string& zone) {
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    // Whole GiB rounded up, then raised to min_disk and to at least 1. For example, 10 GiB plus
    // one byte gives 11, with a min_disk of 20 gives 20, and a virtual_size of 0 with min_disk 0
    // gives 1.
    const std::uint64_t size = std::max<std::uint64_t>({(virtual_size + gib - 1) / gib, record.min_disk, 1});
    volume disk;
    disk.id = "root_disk";
    disk.name = name;
    disk.size = std::to_string(size);
    disk.availability_zone = zone;
    disk.bootable = "true";
    disk.proxy_device = root_disk_data_file;
    return {disk, record.disk_format};
}

bool fill_root_disk_image(const std::string& signature, curlAPI& api, const std::string& restore_dir,
                          const std::string& id) {
    // The id is escaped as a single path segment of the image service's /v2/images/<id>/file
    // endpoint.
    const std::string url = api.get_image_url() + "/v2/images/" + url_segment(id) + "/file";
    if (upload_from_file(api, signature.c_str(), url, restore_dir + "/" + root_disk_data_file) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to upload the root disk into image "
                                << as_quoted_single(id);
        return false;
    }
    // The wait runs only after the upload returned 0; a failed upload returns false at once and
    // leaves the image in place.
    return wait_for_image(signature, api, id);
}

}  // namespace kestrel::openstack

// Logs in, creates the image, then fills it. The output image_id is set only once creation
// succeeded; restore_made.image_id keeps the id for the clean-up even when the fill fails.
int KsModuleOpenstack::restore_root_disk_image(const root_disk_image& record, const std::string& restore_dir,
                                               const std::string& server_name, std::string& image_id) {
    const std::string signature = __PRETTY_FUNCTION__;
    try {
        curlAPI api(config);
        if (api.login(false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to login to url: " << config.identity_url;
            return 7;
        }
        api.watch = journal.watch_for(options.task_id, config.kestrel_vm_id);
        KS_LOG(KsLogLvl::Info) << "Uploading the root disk as a new image for server "
                               << kestrel::as_quoted_single(server_name) << " ..." << std::endl;
        int created = 0;
        {
            // The clean-up of a failure or a signal deletes the image by this id.
            if (restore_made.stage == restore_stage::idle) restore_made.stage = restore_stage::volumes;
            created = kestrel::openstack::create_image(api, record, server_name, restore_made.image_id);
        }
        if (created != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to create an image for the root disk";
            return 7;
        }
        // From here a failing fill returns 7 with both ids still naming the image.
        image_id = restore_made.image_id;
        if (!kestrel::openstack::fill_root_disk_image(signature, api, restore_dir, image_id)) return 7;
        KS_LOG(KsLogLvl::Info) << "Image " << kestrel::as_quoted_single(image_id) << " holds the root disk now"
                               << std::endl;
        return 0;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    // Reached only after an exception, which is logged above.
    return 7;
}
