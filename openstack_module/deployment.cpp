// Deployment at restore: the recorded server is rebuilt from the restored
// volumes, optionally in place of a server that still has its name.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/json_helpers.h"
#include "openstack_module/kept_objects.h"
#include "openstack_module/flavor_disks.h"
#include "openstack_module/ks_module_openstack.h"
#include "openstack_module/restore_parameters.h"
#include "openstack_module/restore_volumes.h"
#include "openstack_module/root_disk_restore.h"
#include "records/config_archive.h"
#include "utils/poll_wait.h"
#include "utils/quoting.h"

using kestrel::as_quoted_single;
using kestrel::openstack::openstack_key_pair;
using kestrel::openstack::openstack_server_error;
using kestrel::openstack::openstack_vm_info;
using kestrel::openstack::volume_attachment_status;

namespace {

/// Waits until the new server `record` is ACTIVE. False (logged after
/// `signature`) when its status cannot be read, it is in ERROR, or on the
/// time-out.
bool wait_until_server_active(const std::string& signature, curlAPI& api, const server_conf& record) {
    using kestrel::PollWait;
    KS_LOG(KsLogLvl::Info) << "Wait while new server " << as_quoted_single(record.name) << " with ID "
                           << as_quoted_single(record.id) << " becomes ACTIVE..." << std::endl;
    std::string status = "BUILD";
    openstack_server_error fault;
    bool unreadable = false;
    const auto outcome = PollWait::until_one([&] {
        fault = {};
        unreadable = api.get_server_status(record.id, status, fault) != 0;
        if (unreadable || status == "ERROR") return PollWait::Progress::failed;
        return status == "ACTIVE" ? PollWait::Progress::done : PollWait::Progress::pending;
    });
    switch (outcome) {
        case PollWait::Outcome::done:
            KS_LOG(KsLogLvl::Info) << "Server " << as_quoted_single(record.name) << ", ID "
                                   << as_quoted_single(record.id) << " is now ACTIVE" << std::endl;
            return true;
        case PollWait::Outcome::failed:
            if (unreadable)
                KS_LOG(KsLogLvl::Error) << signature << ": unable to get status of server: "
                                        << as_quoted_single(record.name);
            else
                KS_LOG(KsLogLvl::Error) << signature << ": Unable to create server " << as_quoted_single(record.name)
                                        << ", ID " << as_quoted_single(record.id)
                                        << ". Openstack API error: " << fault.message;
            return false;
        case PollWait::Outcome::timed_out:
            break;
    }
    KS_LOG(KsLogLvl::Error) << signature << ": Unable to create server " << as_quoted_single(record.name) << ", ID "
                            << as_quoted_single(record.id) << ". Break by timeout " << PollWait::attempt_limit();
    return false;
}

/// The server a keep-name restore replaces: the only one carrying `name`, or
/// among several the one with the recorded id. false (logged) when several
/// carry it and none has that id: names are not unique, and replacing the
/// wrong one destroys it. `id` is empty when no server carries the name.
bool server_to_replace(const std::string& signature, const std::vector<openstack_vm_info>& servers,
                       const server_conf& record, std::string& id) {
    std::vector<std::string> named;
    for (const auto& server : servers)
        if (server.name == record.name) named.push_back(server.id);
    if (named.size() <= 1) {
        id = named.empty() ? std::string() : named.front();
        return true;
    }
    if (!record.id.empty() && std::find(named.begin(), named.end(), record.id) != named.end()) {
        id = record.id;
        return true;
    }
    KS_LOG(KsLogLvl::Error) << signature << ": " << named.size() << " servers carry the name "
                            << as_quoted_single(record.name) << " and none of them has the recorded ID "
                            << as_quoted_single(record.id) << ": refusing to choose one to replace";
    return false;
}

/// The volumes of the server being replaced that the restore takes over, by
/// position of `recorded`: the recorded volume itself where the server
/// still has it (an empty id where it has not: that one is made anew).
/// Pairing by id, never by order or size: a volume detached and attached
/// again changes its order, and volumes of one size are alike.
std::vector<volume> volumes_to_take_over(const std::vector<volume>& recorded,
                                         const std::vector<std::string>& on_server) {
    std::vector<volume> taken(recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i)
        if (std::find(on_server.begin(), on_server.end(), recorded[i].id) != on_server.end())
            taken[i].id = recorded[i].id;
    return taken;
}

/// Keep name: deletes the server that carries the record's name, if any, and
/// sets `existing` to the volumes the restore takes over (volumes_to_take_over),
/// once each is available after the deletion. Volumes of that server that
/// the backup does not hold are left as they are, detached. false on a
/// failure (logged; `signature` begins the messages).
bool replace_server_of_name(const std::string& signature, curlAPI& api, const server_conf& record,
                            const std::vector<volume>& recorded, std::vector<volume>& existing) {
    KS_LOG(KsLogLvl::Info) << "Keeping VM with original name: " << as_quoted_single(record.name) << std::endl;
    std::vector<openstack_vm_info> servers;
    if (api.get_server_list(servers) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to get servers list";
        return false;
    }
    std::string old_id;
    if (!server_to_replace(signature, servers, record, old_id)) return false;
    KS_LOG(KsLogLvl::Info) << "VM with original name: " << as_quoted_single(record.name)
                           << " has id: " << as_quoted_single(old_id) << std::endl;
    if (old_id.empty()) return true;

    server_conf current;
    if (api.get_server_config(old_id, current, false, false) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to get VM configuration: " << as_quoted_single(old_id);
        return false;
    }
    std::vector<volume> taken = volumes_to_take_over(recorded, current.attached_volumes);
    for (const auto& id : current.attached_volumes)
        if (std::none_of(taken.begin(), taken.end(), [&](const volume& v) { return v.id == id; }))
            KS_LOG(KsLogLvl::Warning) << "Volume " << as_quoted_single(id) << " of server "
                                      << as_quoted_single(old_id)
                                      << " is not in the backup: it is kept, detached from the server";
    KS_LOG(KsLogLvl::Info) << signature << ": Module is trying to delete the existing VM :"
                           << as_quoted_single(record.name) << std::endl;
    if (api.delete_server(old_id) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to delete server " << as_quoted_single(old_id);
        return false;
    }
    for (const auto& old_volume : taken) {
        if (old_volume.id.empty()) continue;
        std::string status;
        if (api.get_volume_status(old_volume.id, status) != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to get status of volume: "
                                    << as_quoted_single(old_volume.id);
            return false;
        }
        if (status == "available") continue;
        KS_LOG(KsLogLvl::Warning) << signature << ": volume: " << as_quoted_single(old_volume.id)
                                  << " has status: " << as_quoted_single(status) << " but status must be: "
                                  << "'available'"
                                  << ". Deleting all the existing volumes and will create all volumes from scratch";
        std::vector<volume> paired;
        for (const auto& v : taken)
            if (!v.id.empty()) paired.push_back(v);
        api.remove_volumes(paired);
        taken.assign(recorded.size(), volume{});
        break;
    }
    existing = std::move(taken);
    return true;
}

}  // namespace

bool KsModuleOpenstack::check_root_disk(curlAPI& api, bool as_volume, const std::string& name,
                                        const std::string& zone, root_disk_image& record,
                                        std::optional<kestrel::openstack::root_disk_copy>& root_volume) {
    const std::string& restore_dir = options.tmp_operation_directory;
    std::uint64_t bytes = 0;
    std::uint64_t virtual_size = 0;
    if (kestrel::openstack::read_root_disk(restore_dir, record, bytes) != 0 ||
        kestrel::openstack::verify_root_disk_data(restore_dir, record) != 0 ||
        kestrel::openstack::check_root_disk_header(restore_dir, record, as_volume, virtual_size) != 0) {
        KS_LOG_FN(KsLogLvl::Error) << ": the restore's root disk is unusable; nothing was changed";
        return false;
    }
    if (!as_volume && api.get_image_url().empty()) {
        KS_LOG_FN(KsLogLvl::Error) << ": the root disk goes back as an image, and no image service is known: set "
                                      "image_url, or restore it with root_disk_as:volume; nothing was changed";
        return false;
    }
    if (as_volume) root_volume = kestrel::openstack::root_disk_volume(record, virtual_size, name, zone);
    return true;
}

bool KsModuleOpenstack::restore_root_disk(const root_disk_image& record,
                                          const kestrel::openstack::root_disk_copy* root_volume,
                                          const server_conf& server, const std::string& image_id,
                                          const std::string& volume_type, std::string& image_ref,
                                          std::string& volume_id) {
    const std::string& restore_dir = options.tmp_operation_directory;
    if (root_volume == nullptr) {
        if (restore_root_disk_image(record, restore_dir, server.name, image_ref) == 0) return true;
        KS_LOG_FN(KsLogLvl::Error) << ": failed to restore the root disk as an image";
        clean_up_restore();
        return false;
    }
    // The root disk alone: the server's volumes follow once it is written.
    server_conf alone = server;
    alone.attached_volumes.clear();
    std::vector<volume_attachment_status> attachments;
    if (restore_volumes(alone, restore_dir, {}, attachments, image_id, volume_type, volume_id, root_volume) == 0)
        return true;
    KS_LOG_FN(KsLogLvl::Error) << ": failed to restore the root disk as a volume";
    return false;
}

bool KsModuleOpenstack::after_restore() { return true; }

bool KsModuleOpenstack::after_restore_last_file() { return true; }

int KsModuleOpenstack::fill_server_config(const std::string& dir, server_conf& record) {
    const std::string path = dir + "/vm.config";
    try {
        if (!std::filesystem::exists(path)) {
            KS_LOG_FN(KsLogLvl::Error) << ": " << path << " doesn't exist";
            return 7;
        }
        if (check_file_to_restore_for_sparse(path) != 0) {
            KS_LOG_FN(KsLogLvl::Warning) << ": sparse file detected: " << as_quoted_single(path);
            return 12;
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

bool KsModuleOpenstack::check_config_keypair(const server_conf& record,
                                             const std::vector<openstack_key_pair>& pairs) const {
    if (record.key_name.empty()) return true;
    const auto pair = std::find_if(pairs.begin(), pairs.end(),
                                   [&](const openstack_key_pair& p) { return p.name == record.key_name; });
    if (pair == pairs.end()) {
        KS_LOG(KsLogLvl::Warning) << "Server could not find the required keypair: " << record.key_name;
        return false;
    }
    if (pair->fingerprint == record.key_fingerprint) return true;
    KS_LOG(KsLogLvl::Warning) << "Can not find keypair with name '" << record.key_name << "' and fingerprint '"
                              << record.key_fingerprint << "'";
    return false;
}

int KsModuleOpenstack::deploy_vm(const std::string& boot_volume_id, const openstack_server_parameters& parameters,
                                 server_conf& record) {
    // Suffixes go on growing across calls of one process.
    static std::int32_t counter = 2;
    try {
        curlAPI api(config);
        if (api.login(false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to login to url: " << config.identity_url;
            return 7;
        }
        std::vector<openstack_vm_info> servers;
        // Names are not unique: a kept name stays, whoever else carries it.
        if (!parameters.keep_name && api.get_server_list(servers) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of servers";
            return 7;
        }
        std::string candidate = record.name;
        while (!parameters.keep_name && kestrel::openstack::server_name_exists(servers, candidate)) {
            KS_LOG(KsLogLvl::Info) << "Server with the name: " << as_quoted_single(candidate)
                                   << " exists in Openstack " << std::endl;
            candidate = record.name + "_" + std::to_string(counter);
            KS_LOG(KsLogLvl::Info) << "Check new server name: " << as_quoted_single(candidate) << std::endl;
            ++counter;
        }
        record.name = candidate;
        KS_LOG(KsLogLvl::Info) << "Server will be restored with the name: " << as_quoted_single(record.name) << std::endl;

        record.id.clear();
        int created = 0;
        {
            // Journaled, and marked, before the request: a killed run leaves it to the next.
            api.watch = journal.watch_for(options.task_id, config.kestrel_vm_id);
            // The clean-up of a failure or a signal deletes the server by this id.
            created = api.create_server(boot_volume_id, parameters, record);
            restore_made.server_id = record.id;
            restore_made.server_name = record.name;
        }
        if (created != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to create server";
            return 7;
        }
        return wait_until_server_active(__PRETTY_FUNCTION__, api, record) ? 0 : 7;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 7;
}

bool KsModuleOpenstack::deployment(const bool& replica) {
    try {
        const kestrel::openstack::restore_choices choices = read_restore_parameters();
        openstack_server_parameters parameters = choices.server;
        const bool keep_name = choices.keep_name || replica;
        const std::string& restore_dir = options.tmp_operation_directory;

        curlAPI api(config);
        if (!load_api_version(false)) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get API version ";
            return false;
        }
        if (check_resource("") != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get status of VM ";
            return false;
        }
        if (api.login(false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to login to url: " << as_quoted_single(config.identity_url);
            return false;
        }
        server_conf record;
        if (fill_server_config(restore_dir, record) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get server info from 'vm.config' file";
            return false;
        }
        for (const auto& disk : kestrel::openstack::read_left_out_disks(restore_dir + "/vm.config"))
            KS_LOG(KsLogLvl::Warning) << "The backup left out the server's " << disk
                                      << ": the restored server gets a new, empty one" << std::endl;
        if (!choices.server_group_passed && !record.server_group_id.empty()) {
            parameters.server_group = record.server_group_id;
            parameters.use_server_group = true;
        }
        if (!choices.new_name.empty()) record.name = choices.new_name;

        std::vector<openstack_key_pair> pairs;
        if (api.get_keypair_list(pairs) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of keypair";
            pairs.clear();
        }
        if (!check_config_keypair(record, pairs)) record.key_name.clear();

        // A server booted from an image: its root disk came with the archive,
        // checked against its record before anything is made.
        root_disk_image root_disk;
        std::optional<kestrel::openstack::root_disk_copy> root_volume;
        const bool image_booted = kestrel::openstack::has_root_disk(restore_dir);
        if (image_booted) {
            const std::string zone =
                parameters.availability_zone.empty() ? record.availability_zone : parameters.availability_zone;
            if (!check_root_disk(api, choices.root_disk_as_volume, record.name, zone, root_disk, root_volume))
                return false;
        }

        // Every image is checked before a server of the name is deleted or
        // one of its volumes is overwritten.
        std::vector<volume> recorded;
        if (check_restore_images(restore_dir, record, recorded) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": the restore's device images are unusable; nothing was changed";
            return false;
        }
        std::optional<std::size_t> boot_position;
        if (!kestrel::openstack::recorded_boot_volume(__PRETTY_FUNCTION__, recorded, boot_position)) return false;
        if (!image_booted && !boot_position) {
            KS_LOG_FN(KsLogLvl::Error) << ": no volume of the backup was attached at the server's root device: "
                                          "there is nothing to boot from; nothing was changed";
            return false;
        }
        // The replacement's root disk is ready before the server it replaces
        // is deleted. Without one to replace, a root volume is written with
        // the other volumes.
        std::string root_volume_id;
        const bool root_volume_first = root_volume && keep_name;
        if (image_booted && (!root_volume || root_volume_first) &&
            !restore_root_disk(root_disk, root_volume ? &*root_volume : nullptr, record, choices.image_id,
                               choices.volume_type, parameters.image_ref, root_volume_id))
            return false;
        std::vector<volume> existing;
        parameters.keep_name = keep_name;
        if (keep_name && !replace_server_of_name(__PRETTY_FUNCTION__, api, record, recorded, existing)) {
            clean_up_restore();
            return false;
        }

        std::vector<volume_attachment_status> attachments;
        std::string boot_volume_id;
        if (restore_volumes(record, restore_dir, existing, attachments, choices.image_id, choices.volume_type,
                            boot_volume_id, root_volume && !root_volume_first ? &*root_volume : nullptr) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": failed to restore volumes";
            return false;
        }
        if (!root_volume_id.empty()) boot_volume_id = root_volume_id;
        if (image_booted && !root_volume) {
            // The data volumes come with the server.
            for (const auto& entry : attachments) parameters.data_volume_ids.push_back(entry.volume_id);
            attachments.clear();
        }

        if (deploy_vm(boot_volume_id, parameters, record) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": failed to deploy VM: " << as_quoted_single(record.name);
            clean_up_restore();
            return false;
        }
        {
            // The server is ACTIVE: from here a failure or a signal keeps
            // everything, the uploaded image too (it is the server's image now).
            restore_made = {};
            // The mark only served a clean-up; the server keeps the recorded
            // metadata, its image the recorded properties.
            using kestrel::openstack::ObjectKind;
            kestrel::openstack::remove_mark(api, journal.mark(), ObjectKind::server, journal.keep_all(ObjectKind::server));
            kestrel::openstack::remove_mark(api, journal.mark(), ObjectKind::image, journal.keep_all(ObjectKind::image));
        }

        const auto boot = std::find_if(attachments.begin(), attachments.end(),
                                       [&](const volume_attachment_status& a) { return a.volume_id == boot_volume_id; });
        if (boot != attachments.end()) attachments.erase(boot);
        for (const auto& entry : attachments) {
            if (api.attach_volume(record.id, entry.volume_id) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to attach volume: " << as_quoted_single(entry.volume_id)
                                           << " to server :" << as_quoted_single(record.name);
                return false;
            }
            KS_LOG(KsLogLvl::Info) << "Volume :" << as_quoted_single(entry.volume_id)
                                   << " was successfully attached to VM :" << as_quoted_single(record.id) << std::endl;
        }
        return true;
    } catch (const std::filesystem::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::filesystem:" << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    clean_up_restore();  // whatever this restore still has under way
    return false;
}
