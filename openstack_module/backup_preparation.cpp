// Backup preparation: snapshots of every volume of the server, volumes made
// from them and attached to the Kestrel VM, and the files that describe them.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "blockdev/block_devices.h"
#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_module/capacity_check.h"
#include "openstack_module/cloud_waits.h"
#include "openstack_module/device_holders.h"
#include "openstack_module/disk_moment.h"
#include "openstack_module/flavor_disks.h"
#include "openstack_module/guest_agent.h"
#include "openstack_module/image_boot.h"
#include "openstack_module/journal_sweep.h"
#include "openstack_module/ks_module_openstack.h"
#include "openstack_module/root_disk_backup.h"
#include "openstack_module/settled_removal.h"
#include "openstack_module/vm_config_capture.h"
#include "openstack_module/vm_scripts.h"
#include "utils/poll_wait.h"
#include "utils/quoting.h"
#include "utils/scope_exit.h"

using kestrel::PollWait;
using kestrel::openstack::volume_attachment_status;

namespace {

std::string backup_type_word(int type) {
    switch (type) {
        case 1: return "full";
        case 2: return "incremental";
        case 3: return "differential";
        default: return "";
    }
}

// What preparation learns of the server before it makes anything.
struct ServerFacts {
    server_conf server;
    std::vector<std::string> net_ids;
    bool boots_from_image = false;
    std::vector<std::string> volume_devices;  ///< of a server that boots from an image
    std::vector<std::string> left_out;        ///< disks of its flavor the backup leaves out
};

// The checks and reads before anything is made in the cloud: the API
// version, the resource, its configuration (whether it boots from an image)
// and its port interfaces. Every message begins with `signature`.
bool read_server(const std::string& signature, KsModuleOpenstack& module, curlAPI& api, ServerFacts& facts) {
    const std::string& resource = module.options.resource;
    if (!module.load_api_version(false)) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to get API version ";
        return false;
    }
    if (module.check_resource(resource) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to get status of VM " << resource;
        return false;
    }
    server_conf& server = facts.server;
    if (api.get_server_config(module.selected_vm.id, server, true, has_admin_login(module.config)) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to get VM configuration: '" << resource << "'";
        return false;
    }
    if (!server.image_id.empty()) {
        // Only a server that names an image can have booted from one.
        std::vector<std::string> devices;
        if (api.get_server_volume_devices(module.selected_vm.id, devices) != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to get volume attachments of server "
                                    << kestrel::as_quoted_single(resource);
            return false;
        }
        if (kestrel::openstack::boots_from_image(server, devices)) {
            KS_LOG(KsLogLvl::Info) << "Server " << kestrel::as_quoted_single(resource) << " boots from image "
                                   << kestrel::as_quoted_single(server.image_id)
                                   << ": its root disk is backed up through an image of the server" << std::endl;
            facts.boots_from_image = true;
            facts.volume_devices = std::move(devices);
        }
    }
    if (!kestrel::openstack::check_flavor_disks(signature, api, server, module.config.skip_ephemeral_disks,
                                                facts.left_out))
        return false;
    if (api.get_server_iface_net_ids(module.selected_vm.id, facts.net_ids) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to get list of Port Interfaces for server "
                                << kestrel::as_quoted_single(resource);
        return false;
    }
    return true;
}

// The records of the server's volumes, read before the snapshot window.
bool read_volumes(const std::string& signature, curlAPI& api, const server_conf& server, std::vector<volume>& volumes) {
    for (const auto& id : server.attached_volumes) {
        volume record;
        if (api.get_volume_info(id, record) != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to get information for volume: '" << id << "'";
            return false;
        }
        volumes.push_back(std::move(record));
    }
    return true;
}

// A volume made from the snapshot of each of `volumes` (in `copies`, same
// order), once every one is available. Every copy is asked for at once and
// waited for in one wait, so that a server takes one creation time rather
// than one per volume (a back-end that copies the data takes minutes for
// each).
bool make_copies(const std::string& signature, KsModuleOpenstack& module, curlAPI& api,
                 std::vector<volume>& volumes, std::vector<std::string>& copies) {
    for (auto& record : volumes) {
        KS_LOG(KsLogLvl::Info) << "Creating a volume from snapshot '" << record.snapshot_id << "' ..." << std::endl;
        volume_attachment_status copy;
        int created = 0;
        {
            created = api.create_volume(record, copy.volume_id, record.snapshot_id);
            if (created == 0) {
                copy.attached = false;
                module.temporary_volumes.push_back(copy);
            }
        }
        if (created != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to create volume from snapshot : '"
                                    << record.snapshot_id << "'";
            return false;
        }
        copies.push_back(copy.volume_id);
        KS_LOG(KsLogLvl::Info) << "Wait while new volume '" << copy.volume_id << "' becomes available ..."
                               << std::endl;
    }
    std::size_t stopped = 0;
    switch (kestrel::openstack::wait_for_volumes(signature, api, copies, {{"available"}, {"creating"}}, stopped)) {
        case PollWait::Outcome::done:
            for (const auto& id : copies)
                KS_LOG(KsLogLvl::Info) << "New volume '" << id << "' is available now" << std::endl;
            return true;
        case PollWait::Outcome::failed:
            return false;
        case PollWait::Outcome::timed_out:
            break;
    }
    KS_LOG(KsLogLvl::Error) << signature << ": can't create volume: '" << copies[stopped] << "' from snapshot: '"
                            << volumes[stopped].snapshot_id << "'. Break by timeout " << PollWait::attempt_limit();
    return false;
}

// Attaches each copy to the Kestrel VM in turn (the compute service attaches
// one volume of a server at a time), finds its disk and writes the volume's
// record file beside `base`.
bool attach_copies(const std::string& signature, KsModuleOpenstack& module, curlAPI& api,
                   std::vector<volume>& volumes, const std::vector<std::string>& copies, const std::string& base,
                   kestrel::openstack::BackupFileList& files) {
    const conf& config = module.config;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        auto& record = volumes[i];
        const std::string& new_id = copies[i];
        // A disk that already carries the serial could later pass for this copy's.
        if (kestrel::openstack::check_no_disk_of_volume(new_id, config.kestrel_vm_id) != 0) return false;
        {
            if (api.attach_volume(config.kestrel_vm_id, new_id) != 0) {
                KS_LOG(KsLogLvl::Error) << signature << ": unable to attach volume '" << new_id << "' to server '"
                                        << config.current_host << "'";
                return false;
            }
            kestrel::openstack::set_attached_volume_status(module.temporary_volumes, new_id, true);
        }
        if (!kestrel::openstack::wait_for_attachment(signature, api, new_id, record.id, config.kestrel_vm_id))
            return false;

        std::string device_name;
        if (kestrel::openstack::get_attached_block_device_name(new_id, config.kestrel_vm_id, device_name) != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to get name of block device after the disk "
                                    << kestrel::as_quoted_single(new_id) << " attachment";
            return false;
        }
        const std::string device_path = "/dev/" + device_name;
        if (kestrel::openstack::check_block_device(device_path, config.current_host) != 0) return false;
        KS_LOG(KsLogLvl::Info) << "Volume '" << new_id << "' was successfully attached to VM '"
                               << config.kestrel_vm_id << "'" << std::endl;

        record.proxy_device = boost::filesystem::path(device_path).filename().string();
        const std::string config_path = base + "_" + record.proxy_device + ".config";
        module.volume_config_files.push_back(config_path);
        if (!kestrel::openstack::write_volume_config(signature, config_path, record, files)) return false;
    }
    return true;
}

// Whether the guest's agent can freeze the file systems of `server` (booted
// from an image, with `volumes`) around its snapshots: the guest runs and the
// virsh transport reaches its QEMU hypervisor. Fills the hypervisor fields of
// `server` and aims `freeze` at its agent.
bool agent_reachable(KsModuleOpenstack& module, curlAPI& api, server_conf& server, bool running,
                     const std::vector<volume>& volumes, kestrel::openstack::GuestFreeze& freeze) {
    const conf& config = module.config;
    if (!running || volumes.empty() || config.snapshot_consistency == kestrel::openstack::SnapshotConsistency::per_volume ||
        config.script_transport != "virsh" || !has_admin_login(config))
        return false;
    if (!kestrel::openstack::virsh_installed() || api.get_hypervisor_info(server) != 0 ||
        server.hypervisor_type != "QEMU" || server.hypervisor_ip.empty() || server.instance_name.empty())
        return false;
    freeze.aim(server.id, server.hypervisor_ip, server.instance_name);
    return true;
}

// The module's own ways into the VM, so that their messages carry its signatures.
kestrel::openstack::VmScriptCalls script_calls_of(KsModuleOpenstack& module) {
    kestrel::openstack::VmScriptCalls calls;
    calls.run_script_inside_vm = [&module](const std::string& address, const std::string& instance,
                                           const std::string& script, std::string& arguments, unsigned& timeout) {
        return module.run_script_inside_vm(address, instance, script, arguments, timeout);
    };
    calls.run_script_inside_vm_ssh = [&module](const std::string& address, const std::string& script,
                                               std::string& arguments, unsigned& timeout) {
        return module.run_script_inside_vm_ssh(address, script, arguments, timeout);
    };
    return calls;
}

}  // namespace

void KsModuleOpenstack::remove_backup_objects(curlAPI& api) noexcept {
    try {
        kestrel::openstack::adopt_lost_objects(api, journal, snapshot_ids, temporary_volumes);
        // The snapshots an image maps are found through it: it goes last.
        std::vector<std::string> images;
        if (!moment_image_id.empty()) images.push_back(moment_image_id);
        if (!root_disk_image_id.empty()) images.push_back(root_disk_image_id);
        kestrel::openstack::adopt_image_snapshots(api, journal, journal.lost(kestrel::openstack::ObjectKind::image), images, snapshot_ids);
        // A later request can fail while earlier snapshots are still being made.
        kestrel::openstack::remove_settled_first(
            api, snapshot_ids, temporary_volumes, kestrel::openstack::backup_transitional_statuses(),
            [&](const std::vector<std::string>& snapshots, std::vector<volume_attachment_status>& volumes) {
                kestrel::openstack::release_volume_disks(volumes, config.kestrel_vm_id);
                api.clean_after_backup(snapshots, volumes, config.kestrel_vm_id);
            });
        for (const auto& id : images) {
            if (id == root_disk_image_id) continue;
            if (api.delete_image(id) == 0) {
                if (id == moment_image_id) moment_image_id.clear();
            } else {
                KS_LOG(KsLogLvl::Error) << "Unable to remove the backup's image " << kestrel::as_quoted_single(id);
            }
        }
        kestrel::openstack::remove_root_disk_image(api, journal, root_disk_image_id);
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
}

bool KsModuleOpenstack::prepare_resource_before_backup(const bool&) {
    const std::string signature = __PRETTY_FUNCTION__;
    KS_LOG(KsLogLvl::Info) << "Got a task to make " << backup_type_word(options.backup_type) << " backup of VM '"
                           << options.resource << "'" << std::endl;
    KS_LOG(KsLogLvl::Info) << "Copy name: " << options.archive_name << std::endl;

    // The client and the clean-up are made before the try so that the
    // clean-up after an exception still has them, and runs after its message.
    curlAPI api(config);
    kestrel::ScopeExit clean_up([&] { remove_backup_objects(api); }, false);
    try {
        ServerFacts facts;
        if (!read_server(signature, *this, api, facts)) return false;
        if (!kestrel::openstack::check_backup_capacity(signature, api, config, facts.server)) return false;
        server_conf& server = facts.server;
        const bool running = selected_vm.status == "ACTIVE";

        kestrel::openstack::openstack_module_conf script_settings;
        kestrel::openstack::read_script_settings(special_params, script_settings);

        const std::string base = options.tmp_operation_directory + "/" + options.archive_name;
        if (!kestrel::openstack::create_operation_directory(signature, base, options.reference_snapshot,
                                                            options.autonomous))
            return false;
        kestrel::openstack::record_network_ids(snapshot_directory_path(), base, facts.net_ids);

        // What ended runs left goes before the window, which holds only the
        // requests that take the disks.
        kestrel::openstack::sweep_stale_journals(api, config.kestrel_vm_id);
        api.watch = journal.watch_for(options.task_id, config.kestrel_vm_id);
        std::vector<volume> volumes;
        if (!read_volumes(signature, api, server, volumes)) return false;
        kestrel::openstack::WindowRequest window;
        window.setting = config.snapshot_consistency;
        window.boots_from_image = facts.boots_from_image;
        window.archive_name = options.archive_name;
        window.freeze = &guest_freeze;
        window.max_freeze = std::chrono::seconds(config.max_freeze_seconds);
        const bool reachable = facts.boots_from_image &&
                               agent_reachable(*this, api, server, running, volumes, guest_freeze);
        if (!kestrel::openstack::plan_disks(signature, window.setting, server, facts.boots_from_image, reachable,
                                            volumes, window.plan))
            return false;

        const kestrel::openstack::VmScriptCalls script_calls = script_calls_of(*this);
        kestrel::openstack::VmScriptState script_state;
        if (running && !kestrel::openstack::run_script_before_snapshot(signature, config, script_settings, server,
                                                                       &api, script_calls, script_state))
            return false;
        // From the first snapshot on, every way out but success removes what
        // the run made.
        clean_up.arm();
        kestrel::openstack::DisksTaken taken = kestrel::openstack::DisksTaken::per_volume;
        if (!kestrel::openstack::take_disks(signature, api, server, window, volumes,
                                            {snapshot_ids, moment_image_id, root_disk_image_id}, taken))
            return false;
        if (running && !kestrel::openstack::run_script_after_snapshot(signature, config, script_settings, server,
                                                                      script_calls, script_state))
            return false;
        server.disks_taken = kestrel::openstack::disks_taken_text(taken);
        KS_LOG(KsLogLvl::Info) << "Disks of server " << kestrel::as_quoted_single(options.resource)
                               << " taken: " << server.disks_taken << std::endl;

        kestrel::openstack::BackupFileList files;
        vm_config_path = base + ".vm.config";
        if (!kestrel::openstack::write_server_config(signature, vm_config_path, server, files) ||
            !kestrel::openstack::record_left_out_disks(signature, vm_config_path, facts.left_out))
            return false;
        std::vector<std::string> copies;
        if (!make_copies(signature, *this, api, volumes, copies)) return false;
        if (!attach_copies(signature, *this, api, volumes, copies, base, files)) return false;
        if (facts.boots_from_image &&
            !kestrel::openstack::back_up_root_disk(signature, api, server,
                                                   kestrel::openstack::root_device_of(facts.volume_devices), base,
                                                   root_disk_image_id, files, volume_config_files))
            return false;

        kestrel::openstack::print_file_list(files, std::cout);
        options.resource_list_file = base + "." + "ksfd.list";
        server_name = server.name;
        if (!add_to_ksfd_list_file(options.resource_list_file, files, false)) return false;
        clean_up.release();
        return true;
    } catch (const boost::filesystem::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::filesystem:" << e.what();
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return false;
}
