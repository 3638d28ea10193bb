/*
 * Backs up a server's root disk through the image service. create_root_disk_image asks the compute
 * service for an image of the server, then back_up_root_disk waits for that image to become
 * active, reads its record, downloads its data beside `base`, fixes the disk size from the data's
 * header, and saves the record. Both files are added to the backup list, and the image is then
 * deleted. If that deletion fails, `image_id` stays set so that remove_root_disk_image can delete
 * it later, along with any images the journal lost track of.
 */
#include "openstack_module/root_disk_backup.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "logging/ks_log.h"
#include "openstack_api/image_transfer.h"
#include "openstack_api/marked_objects.h"
#include "openstack_api/url_segment.h"
#include "openstack_module/cloud_waits.h"
#include "openstack_module/disk_image_format.h"
#include "records/config_archive.h"
#include "utils/quoting.h"
#include "utils/scope_exit.h"

namespace kestrel::openstack {

namespace {

/// The image is the server's whole disk being copied: an hour where a
/// snapshot gets five minutes.
constexpr int image_wait_factor = 12;

/// Bytes free to this process in the file system of `directory`; false (and
/// `error`) when that cannot be read.
bool free_bytes(const std::string& directory, unsigned long long& bytes, std::string& error) {
    struct statvfs status {};
    if (::statvfs(directory.c_str(), &status) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // f_bavail counts blocks free to an unprivileged process, in units of f_frsize; for example,
    // 1000 blocks of 4096 bytes gives 4096000 bytes.
    bytes = static_cast<unsigned long long>(status.f_bavail) * status.f_frsize;
    return true;
}

// "a/b" gives "a", "/b" gives "/", and a bare name "b" gives ".".
std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool wait_until_image_active(const std::string& signature, curlAPI& api, const std::string& image_id) {
    if (wait_for_image(signature, api, image_id, image_wait_factor)) return true;
    KS_LOG(KsLogLvl::Error) << signature << ": unable to create image " << as_quoted_single(image_id)
                            << " of the server's root disk";
    return false;
}

bool download(const std::string& signature, curlAPI& api, const root_disk_image& image, const std::string& path) {
    unsigned long long available = 0;
    std::string error;
    if (!free_bytes(directory_of(path), available, error)) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to read the free space of " << directory_of(path) << ": "
                                << error;
        return false;
    }
    // The download is refused before it starts rather than failing partway through; free space
    // exactly equal to the image size is enough.
    if (available < image.size) {
        KS_LOG(KsLogLvl::Error) << signature << ": image " << as_quoted_single(image.image_id) << " holds "
                                << image.size << " bytes, but " << directory_of(path) << " has only " << available
                                << " bytes free";
        return false;
    }
    // With no digest, download_to_file still gets the expected size, so a short or long body is
    // still caught.
    const ExpectedDigest digest = expected_digest(image);
    if (digest.algorithm.empty())
        KS_LOG(KsLogLvl::Warning) << "Image " << as_quoted_single(image.image_id)
                                  << " has no hash the download can verify: only its size is checked";
    KS_LOG(KsLogLvl::Info) << "Downloading image '" << image.image_id << "' (" << image.size << " bytes) to "
                           << path << " ..." << std::endl;
    const ExpectedBody expected{digest.algorithm, digest.hex, static_cast<std::int64_t>(image.size)};
    // url_segment keeps an odd image id within one path segment of the URL.
    const std::string url = api.get_image_url() + "/v2/images/" + url_segment(image.image_id) + "/file";
    if (download_to_file(api, signature.c_str(), url, path, expected) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to download the data of image "
                                << as_quoted_single(image.image_id);
        return false;
    }
    return true;
}

// Reads the size of the disk the downloaded data holds into the record,
// which a restore as a volume needs whatever the format. It must agree with
// the image service's virtual_size where that gives one. A format qemu-img
// does not read keeps the service's figure (a restore takes it as an image).
bool record_virtual_size(const std::string& signature, const std::string& path, root_disk_image& record) {
    disk_image_header header;
    std::string error;
    // A header that cannot be read is only a warning: the service's virtual_size, possibly 0,
    // stays in the record.
    if (!read_image_header(path, record.disk_format, header, error)) {
        KS_LOG(KsLogLvl::Warning) << "The size of the disk in image " << as_quoted_single(record.image_id)
                                  << " is unknown: " << error;
        return true;
    }
    // qemu-img counts whole 512-byte sectors; the service may count bytes.
    const auto sectors = [](std::uint64_t bytes) { return (bytes + 511) / 512; };
    // A virtual_size of 0 means the service gave none, so no comparison is made. For example, 1000
    // and 1024 bytes are both 2 sectors and agree, but 1025 bytes is 3 sectors and is refused.
    if (record.virtual_size != 0 && sectors(record.virtual_size) != sectors(header.virtual_size)) {
        KS_LOG(KsLogLvl::Error) << signature << ": image " << as_quoted_single(record.image_id) << " holds a disk of "
                                << header.virtual_size << " bytes, the image service says " << record.virtual_size;
        return false;
    }
    // The header's figure replaces the service's, even when they differ by less than a sector.
    record.virtual_size = header.virtual_size;
    return true;
}

}  // namespace

// Takes the first device path under /dev/ and swaps its last character for 'a': "/dev/vdc" gives
// "/dev/vda" and "/dev/sdb" gives "/dev/sda". With no such device it falls back to "/dev/vda".
std::string root_device_of(const std::vector<std::string>& volume_devices) {
    for (const auto& device : volume_devices) {
        if (device.size() > 1 && device.starts_with("/dev/")) return device.substr(0, device.size() - 1) + "a";
    }
    return "/dev/vda";
}

// Prefers the service's multihash when its algorithm is supported, then the md5 checksum; an empty
// result means only the size can be checked.
ExpectedDigest expected_digest(const root_disk_image& image) {
    if (!image.os_hash_value.empty() && hash_supported(image.os_hash_algo))
        return {image.os_hash_algo, image.os_hash_value};
    if (!image.checksum.empty()) return {"md5", image.checksum};
    return {};
}

bool create_root_disk_image(const std::string& signature, curlAPI& api, const server_conf& server,
                            const std::string& image_name, std::string& image_id) {
    // Without an image service URL, nothing is created, so there is no image to clean up.
    if (api.get_image_url().empty()) {
        KS_LOG(KsLogLvl::Error) << signature << ": server " << as_quoted_single(server.id)
                                << " boots from an image, and no image service is known: set image_url";
        return false;
    }
    if (api.create_server_image(server.id, image_name, image_id) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to create an image of the root disk of server "
                                << as_quoted_single(server.id);
        return false;
    }
    return true;
}

bool back_up_root_disk(const std::string& signature, curlAPI& api, const server_conf& server,
                       const std::string& root_device, const std::string& base, std::string& image_id,
                       BackupFileList& files, std::vector<std::string>& paths) {
    // The image's record and data are read only once it is active.
    if (!wait_until_image_active(signature, api, image_id)) return false;
    root_disk_image record;
    std::string status;
    if (api.get_image(image_id, record, status) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to read image " << as_quoted_single(image_id);
        return false;
    }
    // These two fields come from the server, not from the image service.
    record.root_device = root_device;
    record.source_image_id = server.image_id;

    const std::string data_path = base + ".root_disk";
    const std::string record_path = base + ".root_disk.config";
    if (!download(signature, api, record, data_path)) return false;
    // Any later failure removes the downloaded data; release() keeps it only once the record is
    // saved too.
    ScopeExit remove_data([&] { (void)::unlink(data_path.c_str()); });
    if (!record_virtual_size(signature, data_path, record)) return false;
    if (!kestrel::save_config_file(record_path, record)) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to create root disk config file " << record_path;
        (void)::unlink(record_path.c_str());
        return false;
    }
    remove_data.release();
    paths.push_back(data_path);
    paths.push_back(record_path);
    // Maps each local file to the fixed name it gets in the archive.
    files[data_path] = root_disk_archive_name;
    files[record_path] = root_disk_record_archive_name;
    // A failed deletion leaves `image_id` set, so the caller still knows the image exists.
    if (api.delete_image(image_id) == 0) image_id.clear();
    // Left over, the image is removed by the clean-up after archiving.
    return true;
}

// Deletes `image_id` and, when the journal reports lost image creations, every image found
// carrying the journal's mark. Each found image is entered in the journal first. A failed deletion
// is logged and the loop moves on. `image_id` is cleared only when its own deletion succeeds, and
// exceptions are logged, never thrown.
void remove_root_disk_image(curlAPI& api, TaskJournal& journal, std::string& image_id) noexcept {
    try {
        std::vector<std::string> ids;
        if (!image_id.empty()) ids.push_back(image_id);
        if (journal.lost(ObjectKind::image) != 0) {
            std::vector<std::string> found;
            if (list_marked(api, ObjectKind::image, journal.mark(), found) == 0) {
                for (const auto& id : found) {
                    journal.created(ObjectKind::image, id);
                    // Skips `image_id`, which is already in the list, so it is not deleted twice.
                    if (id != image_id) ids.push_back(id);
                }
            }
        }
        for (const auto& id : ids) {
            if (api.delete_image(id) != 0) {
                KS_LOG(KsLogLvl::Error) << "Unable to remove the backup's image " << as_quoted_single(id);
                continue;
            }
            if (id == image_id) image_id.clear();
        }
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
}

}  // namespace kestrel::openstack
