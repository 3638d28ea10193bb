// Restore of volumes: each restored device image becomes a block-storage
// volume again (made anew or taken over from the server being replaced),
// written through the proxy VM with dd.
#include "openstack_module/restore_volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockdev/block_devices.h"
#include "framework/option_presence.h"
#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/image_upload.h"
#include "openstack_module/capacity_check.h"
#include "openstack_module/cloud_waits.h"
#include "openstack_module/device_holders.h"
#include "openstack_module/image_boot.h"
#include "openstack_module/image_copies.h"
#include "openstack_module/journal_sweep.h"
#include "openstack_module/kept_objects.h"
#include "openstack_module/ks_module_openstack.h"
#include "openstack_module/restore_parameters.h"
#include "openstack_module/root_disk_restore.h"
#include "openstack_module/settled_removal.h"
#include "records/config_archive.h"
#include "utils/poll_wait.h"
#include "utils/process.h"
#include "utils/quoting.h"
#include "utils/scope_exit.h"
#include "utils/shell_word.h"

using kestrel::PollWait;
using kestrel::as_quoted;
using kestrel::as_quoted_single;
using kestrel::openstack::volume_attachment_status;

int kestrel::openstack::fill_volume_config(const std::string& dir, const std::string& volume_id, volume& record) {
    const std::string path = dir + "/" + volume_id + ".conf";
    try {
        if (!std::filesystem::exists(path)) {
            KS_LOG_FN(KsLogLvl::Error) << ": " << path << " doesn't exist";
            return 7;
        }
        if (!kestrel::load_config_file(path, record)) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to open " << path;
            return 7;
        }
        return 0;
    } catch (const std::filesystem::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::filesystem: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 7;
}

bool kestrel::openstack::recorded_at_root_device(const volume& record) {
    return std::any_of(record.attachments.begin(), record.attachments.end(),
                       [](const volume_attachment& a) { return is_root_device_name(a.device); });
}

bool kestrel::openstack::recorded_boot_volume(const std::string& signature, const std::vector<volume>& recorded,
                                              std::optional<std::size_t>& position) {
    position.reset();
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (!recorded_at_root_device(recorded[i])) continue;
        if (position) {
            // A volume attached to several servers can sit at another one's root device.
            KS_LOG(KsLogLvl::Error) << signature << ": volumes " << as_quoted_single(recorded[*position].id)
                                    << " and " << as_quoted_single(recorded[i].id)
                                    << " are both recorded at a root device: refusing to choose the boot volume";
            return false;
        }
        position = i;
    }
    return true;
}

std::string kestrel::openstack::restore_copy_command(const std::string& image, const std::string& device,
                                                    unsigned block_size_mb) {
    // Image and device are one literal word each, whatever their names hold.
    // oflag=direct: past the proxy VM's page cache, whose write-back made the
    // copy slower than cat (bench/bench_restore_copy.cpp); conv=fsync: the
    // device's own cache is flushed before the volume is detached.
    return "dd if=" + kestrel::as_shell_word(image) + " of=" + kestrel::as_shell_word(device) +
           " bs=" + std::to_string(block_size_mb) + "M oflag=direct conv=fsync";
}

namespace {

// Bytes a volume of `size_gb` (the record's size, gigabytes as digits) holds;
// false when the record gives no such size.
bool volume_bytes(const std::string& size_gb, std::uintmax_t& bytes) {
    if (size_gb.empty() || size_gb.size() > 9 ||
        !std::all_of(size_gb.begin(), size_gb.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    bytes = std::uintmax_t{std::stoul(size_gb)} << 30;
    return true;
}

// Whether `image` can be the device image of volume `record`: a regular file
// (a link or a device would make dd read what the archive did not hold) no
// larger than the volume. The cause is logged.
bool image_fits(const std::string& image, const volume& record) {
    struct stat status {};
    if (::lstat(image.c_str(), &status) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            KS_LOG_FN(KsLogLvl::Error) << ": restored device file '" << image << "' doesn't exist";
        } else {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to examine restored device file " << as_quoted_single(image)
                                       << ": " << std::strerror(error);
        }
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        KS_LOG_FN(KsLogLvl::Error) << ": restored device file " << as_quoted_single(image)
                                   << " is not a regular file";
        return false;
    }
    std::uintmax_t capacity = 0;
    if (!volume_bytes(record.size, capacity)) {
        KS_LOG_FN(KsLogLvl::Error) << ": the record of volume " << as_quoted_single(record.id)
                                   << " gives no size in GB: " << as_quoted_single(record.size);
        return false;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > capacity) {
        KS_LOG_FN(KsLogLvl::Error) << ": restored device file " << as_quoted_single(image) << " holds "
                                   << status.st_size << " bytes, more than volume " << as_quoted_single(record.id)
                                   << " of " << record.size << " GB takes";
        return false;
    }
    return true;
}

}  // namespace

int KsModuleOpenstack::check_restore_images(const std::string& restore_dir, const server_conf& server,
                                            std::vector<volume>& recorded) const {
    try {
        std::vector<volume> records;
        for (const std::string& recorded_id : server.attached_volumes) {
            // The id names a file of the restore directory; the archive is outside input.
            if (!kestrel::openstack::is_safe_restore_name(recorded_id)) {
                KS_LOG_FN(KsLogLvl::Error) << ": refusing volume id " << as_quoted_single(recorded_id)
                                           << " from the archive: it is not a plain name";
                return 7;
            }
            volume record;
            if (kestrel::openstack::fill_volume_config(restore_dir, recorded_id, record) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get volume info from " << recorded_id << ".conf file";
                return 7;
            }
            if (!kestrel::openstack::is_safe_restore_name(record.proxy_device)) {
                KS_LOG_FN(KsLogLvl::Error) << ": refusing device image name " << as_quoted_single(record.proxy_device)
                                           << " of volume " << as_quoted_single(recorded_id)
                                           << " from the archive: it is not a plain file name";
                return 7;
            }
            const std::string image = restore_dir + "/" + record.proxy_device;
            if (!image_fits(image, record)) return 7;
            if (check_file_to_restore_for_sparse(image) != 0) {
                KS_LOG_FN(KsLogLvl::Warning) << ": sparse file detected: " << as_quoted_single(image);
                return 12;
            }
            records.push_back(std::move(record));
        }
        recorded = std::move(records);
        return 0;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
        return 7;
    }
}

namespace {

// How many images a restore writes at once: -p when given (0 too: all), else all.
unsigned copies_at_once(const KsModuleOptions& options) {
    return kestrel::framework::option_given("parallelism") ? options.parallelism : 0;
}

// One run of restore_volumes in named steps. Every step logs after the
// operation's signature and returns false on a failure; the operation's
// clean-up removes what the steps made.
class VolumeRestore {
public:
    // `root_disk_format`: the last record is the root disk, in that format.
    VolumeRestore(const std::string& signature, KsModuleOpenstack& module, curlAPI& api,
                  std::string root_disk_format)
        : signature_(signature),
          module_(module),
          api_(api),
          made_(module.restore_made.volumes),
          root_disk_format_(std::move(root_disk_format)) {}

    // Asks for every missing volume at once (so that a server takes one
    // creation time rather than one per volume) and takes over each volume
    // `existing` names at the same position (an empty id: none to take
    // over); `records` are the volumes `recorded_ids` names, the one at
    // `boot` the server boots from.
    bool ask_for_volumes(const std::vector<std::string>& recorded_ids, std::vector<volume>& records,
                         const std::vector<volume>& existing, std::optional<std::size_t> boot,
                         const std::string& restore_dir, const std::string& image_id, const std::string& volume_type,
                         std::string& boot_volume_id) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            volume_attachment_status entry;
            if (i < existing.size()) entry.volume_id = existing[i].id;
            const bool is_boot = boot == i;
            volume& recorded = records[i];
            if (is_boot && !image_id.empty()) recorded.image_metadata.image_id = image_id;
            if (!volume_type.empty()) recorded.volume_type = volume_type;
            const std::string image = restore_dir + "/" + recorded.proxy_device;

            if (entry.volume_id.empty()) {
                if (!ask_for_volume(recorded_ids[i], recorded, entry)) return false;
            } else {
                // Taken over, not made: a failure detaches it and leaves it.
                made_.push_back(entry);
                module_.restore_made.taken_over.push_back(entry.volume_id);
                if (is_boot) boot_volume_id = entry.volume_id;
            }
            const bool root_disk = !root_disk_format_.empty() && i + 1 == records.size();
            restored_.push_back({recorded, image, entry.volume_id, root_disk ? root_disk_format_ : "", is_boot});
        }
        return true;
    }

    // Waits for the new volumes in one wait; the boot volume is made bootable.
    bool wait_for_new_volumes(std::string& boot_volume_id) {
        std::size_t stopped = 0;
        switch (kestrel::openstack::wait_for_volumes(signature_, api_, creating_,
                                                     {{"available"}, {"creating", "downloading"}}, stopped)) {
            case PollWait::Outcome::done:
                break;
            case PollWait::Outcome::failed:
                return false;
            case PollWait::Outcome::timed_out:
                KS_LOG(KsLogLvl::Error) << signature_ << ": volume: '" << creating_[stopped]
                                        << "' is still not available. Break by timeout "
                                        << PollWait::attempt_limit();
                return false;
        }
        for (const auto& item : restored_) {
            if (std::find(creating_.begin(), creating_.end(), item.id) == creating_.end()) continue;
            KS_LOG(KsLogLvl::Info) << "New volume '" << item.id << "' is available now" << std::endl;
            if (!item.boot) continue;
            boot_volume_id = item.id;
            // Made without an image (the boot volume had none), the copy is
            // not bootable, and the compute service refuses to boot from it.
            if (api_.make_volume_bootable(item.id) != 0) {
                KS_LOG(KsLogLvl::Error) << signature_ << ": unable to make volume '" << item.id << "' bootable";
                return false;
            }
        }
        return true;
    }

    // Attaches each volume to the Kestrel VM in turn (the compute service
    // attaches one volume of a server at a time), then writes every image at
    // once, at most `parallelism` at a time (0: all).
    bool write_images(unsigned block_size_mb, unsigned parallelism) {
        std::vector<kestrel::openstack::ImageCopy> copies;
        for (const auto& item : restored_) {
            std::string device;
            if (!attach(item, device)) return false;
            copies.push_back({item.image, device, item.id, item.disk_format});
        }
        return kestrel::openstack::copy_images(signature_, copies, parallelism, block_size_mb);
    }

private:
    struct restored_volume {
        volume recorded;
        std::string image;  // the device image to write
        std::string id;
        std::string disk_format;  // the root disk's, converted to raw; empty: a device image, copied
        bool boot = false;  // the server boots from it
    };

    bool ask_for_volume(const std::string& recorded_id, const volume& recorded, volume_attachment_status& entry) {
        KS_LOG(KsLogLvl::Info) << "Creating a copy of backed up volume '" << recorded.id << "' ..." << std::endl;
        int created = 0;
        {
            created = api_.create_volume(recorded, entry.volume_id, "");
            if (created == 0) made_.push_back(entry);
        }
        if (created != 0) {
            KS_LOG(KsLogLvl::Error) << signature_ << ": unable to create volume to restore original one: '"
                                    << recorded_id << "'";
            return false;
        }
        creating_.push_back(entry.volume_id);
        KS_LOG(KsLogLvl::Info) << "Wait while new volume '" << entry.volume_id << "' becomes available..."
                               << std::endl;
        return true;
    }

    // Attaches the volume of `item` to the Kestrel VM and finds its disk (`device`).
    bool attach(const restored_volume& item, std::string& device) {
        const conf& config = module_.config;
        const std::string& id = item.id;
        // A disk that already carries the serial could later pass for this volume's.
        if (kestrel::openstack::check_no_disk_of_volume(id, config.kestrel_vm_id) != 0) return false;
        int attached = 0;
        {
            attached = api_.attach_volume(config.kestrel_vm_id, id);
            if (attached == 0) kestrel::openstack::set_attached_volume_status(made_, id, true);
        }
        if (attached != 0) {
            KS_LOG(KsLogLvl::Error) << signature_ << ": unable to attach volume '" << id << "' to server '"
                                    << config.current_host << "'";
            return false;
        }
        if (!kestrel::openstack::wait_for_attachment(signature_, api_, id, id, config.kestrel_vm_id)) return false;

        std::string device_name;
        if (kestrel::openstack::get_attached_block_device_name(id, config.kestrel_vm_id, device_name) != 0) {
            KS_LOG(KsLogLvl::Error) << signature_ << ": unable to get name of block device after the disk "
                                    << as_quoted_single(id) << " attachment";
            return false;
        }
        device = "/dev/" + device_name;
        if (kestrel::openstack::check_block_device(device, config.current_host) != 0) return false;
        KS_LOG(KsLogLvl::Info) << "Volume '" << id << "' was successfully attached to VM '" << config.kestrel_vm_id
                               << "'" << std::endl;
        return true;
    }

    const std::string& signature_;
    KsModuleOpenstack& module_;
    curlAPI& api_;
    std::vector<volume_attachment_status>& made_;  // the module's record, for its clean-up
    std::vector<restored_volume> restored_;
    std::vector<std::string> creating_;  // made here, not taken over
    std::string root_disk_format_;
};

}  // namespace

int KsModuleOpenstack::restore_volumes(const server_conf& server, const std::string& restore_dir,
                                       const std::vector<volume>& existing,
                                       std::vector<volume_attachment_status>& attachments,
                                       const std::string& image_id, const std::string& volume_type,
                                       std::string& boot_volume_id, const kestrel::openstack::root_disk_copy* root_disk) {
    const std::string signature = __PRETTY_FUNCTION__;
    std::vector<std::string> recorded_ids = server.attached_volumes;
    if (!existing.empty() && existing.size() != recorded_ids.size()) {
        KS_LOG_FN(KsLogLvl::Error) << ": Incorrect number of volumes in existing VM: " << existing.size()
                                   << ", volumes number in backup: " << recorded_ids.size();
        return 7;
    }
    // Every image is checked before any volume is made or overwritten.
    std::vector<volume> records;
    if (const int checked = check_restore_images(restore_dir, server, records); checked != 0) return checked;
    std::optional<std::size_t> boot;
    if (root_disk != nullptr) {
        // Last, so that no volume of a replaced server is taken over for it.
        records.push_back(root_disk->record);
        recorded_ids.push_back(root_disk->record.id);
        boot = records.size() - 1;
    } else if (!kestrel::openstack::recorded_boot_volume(signature, records, boot)) {
        return 7;
    }
    {
        // What an earlier step of this restore made (its root disk) stays
        // known to the clean-up.
        restore_made.stage = restore_stage::volumes;
    }
    // Every failure, an exception included, detaches and deletes what this
    // restore made or took over so far: the clean-up a shutdown signal runs.
    kestrel::ScopeExit clean_up([this] { clean_up_restore(); });
    std::optional<curlAPI> api;
    try {
        api.emplace(config);
        if (api->login(false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to login to url: " << config.identity_url;
            return 7;
        }
        if (!kestrel::openstack::check_restore_capacity(signature, *api, config, records, existing.size())) return 7;
        kestrel::openstack::sweep_stale_journals(*api, config.kestrel_vm_id);
        api->watch = journal.watch_for(options.task_id, config.kestrel_vm_id);
        VolumeRestore restore(signature, *this, *api, root_disk != nullptr ? root_disk->disk_format : "");
        if (!restore.ask_for_volumes(recorded_ids, records, existing, boot, restore_dir, image_id, volume_type,
                                     boot_volume_id) ||
            !restore.wait_for_new_volumes(boot_volume_id) || !restore.write_images(dd_block_size, copies_at_once(options)))
            return 7;
        {
            // Every image is written: from here a failure keeps the volumes.
            restore_made.stage = restore_stage::written;
        }
        // The restored data, kept from here on: the user's, without the mark.
        kestrel::openstack::remove_mark(*api, journal.mark(), kestrel::openstack::ObjectKind::volume,
                                        journal.keep_all(kestrel::openstack::ObjectKind::volume));
        auto& made = restore_made.volumes;
        kestrel::openstack::release_volume_disks(made, config.kestrel_vm_id);
        if (api->detach_volumes(made, config.kestrel_vm_id) != 0) return 7;
        KS_LOG(KsLogLvl::Info) << "The following volume(s) are now available after the restore:" << std::endl;
        for (const auto& entry : made) KS_LOG(KsLogLvl::Info) << "volume ID: " << entry.volume_id << std::endl;
        attachments = made;
        clean_up.release();
        return 0;
    } catch (const std::filesystem::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::filesystem:" << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 7;
}

namespace {

// The volumes of a restore it made itself: taken-over volumes are the
// replaced server's data and are never deleted by a clean-up.
std::vector<volume_attachment_status> made_by_restore(const KsModuleOpenstack::restore_progress& progress) {
    std::vector<volume_attachment_status> made;
    for (const auto& entry : progress.volumes)
        if (std::find(progress.taken_over.begin(), progress.taken_over.end(), entry.volume_id) ==
            progress.taken_over.end())
            made.push_back(entry);
    return made;
}

}  // namespace

void KsModuleOpenstack::clean_up_restore() noexcept {
    try {
        const bool anything_made = !restore_made.volumes.empty() || !restore_made.server_id.empty() ||
                                   !restore_made.image_id.empty() ||
                                   journal.lost(kestrel::openstack::ObjectKind::volume) != 0;
        if (restore_made.stage != restore_stage::idle && anything_made) {
            curlAPI api(config);
            api.watch = journal.watch_for(options.task_id, config.kestrel_vm_id);
            if (api.login(false) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to login to url: " << config.identity_url;
            } else if (restore_made.stage == restore_stage::volumes) {
                kestrel::openstack::adopt_lost_objects(api, journal, restore_made.volumes);
                kestrel::openstack::remove_settled_first(
                    api, {}, restore_made.volumes, kestrel::openstack::restore_transitional_statuses(),
                    [&](const std::vector<std::string>&, std::vector<volume_attachment_status>& volumes) {
                        kestrel::openstack::release_volume_disks(volumes, config.kestrel_vm_id);
                        (void)api.detach_volumes(volumes, config.kestrel_vm_id);
                        api.remove_volumes(made_by_restore({.volumes = volumes, .taken_over = restore_made.taken_over}));
                    });
            } else {
                if (!restore_made.server_id.empty()) {
                    KS_LOG(KsLogLvl::Info) << "Trying to remove corrupted VM with name "
                                           << as_quoted(restore_made.server_name)
                                           << ", ID: " << as_quoted(restore_made.server_id) << std::endl;
                    (void)api.delete_server(restore_made.server_id);
                }
                // Written volumes are the restored data: kept unless asked
                // otherwise, but never left on the Kestrel VM.
                kestrel::openstack::release_volume_disks(restore_made.volumes, config.kestrel_vm_id);
                (void)api.detach_volumes(restore_made.volumes, config.kestrel_vm_id);
                if (remove_volumes_at_restore_failure) {
                    KS_LOG(KsLogLvl::Info) << "Trying to remove previously created volumes..." << std::endl;
                    api.remove_volumes(made_by_restore(restore_made));
                }
            }
            // The uploaded root disk, once no server of this restore uses it.
            if (!restore_made.image_id.empty()) {
                KS_LOG(KsLogLvl::Info) << "Trying to remove the uploaded image " << as_quoted(restore_made.image_id)
                                       << std::endl;
                (void)api.delete_image(restore_made.image_id);
            }
        }
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    restore_made = {};
}

std::vector<std::string> KsModuleOpenstack::objects_left() const {
    // The journal drops an object once its deletion is accepted: what it
    // still lists is what is left.
    std::vector<std::string> left;
    for (const auto& entry : journal.contents().entries) {
        const std::string kind = kestrel::openstack::object_kind_word(entry.kind);
        left.push_back(entry.id.empty() ? kind + " of a create whose answer was lost (the next run looks it up)"
                                        : kind + " " + entry.id);
    }
    return left;
}

void KsModuleOpenstack::handle_shutdown_signal() {
    // The guest first: it must not wait frozen for the clean-up in the cloud.
    (void)guest_freeze.thaw();
    if (restore_made.stage != restore_stage::idle) clean_up_restore();
    KsModuleUniversal::handle_shutdown_signal();
}
