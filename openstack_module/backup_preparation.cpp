// Backup preparation: snapshots of every volume of the server, volumes made
// from them and attached to the Kestrel VM, and the files that describe them.
#include <signal.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "blockdev/block_devices.h"
#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_module/image_boot.h"
#include "openstack_module/ks_module_openstack.h"
#include "openstack_module/settle_before_removal.h"
#include "openstack_module/vm_config_capture.h"
#include "openstack_module/vm_scripts.h"
#include "utils/poll_wait.h"
#include "utils/quoting.h"

using kestrel::openstack::volume_attachment_status;

namespace {

constexpr int wait_limit = kestrel::PollWait::default_attempts;

std::string backup_type_word(int type) {
    switch (type) {
        case 1: return "full";
        case 2: return "incremental";
        case 3: return "differential";
        default: return "";
    }
}

// Polls until every snapshot is "available"; `volumes` gives the volume each
// snapshot was taken of (same order as `snapshot_ids`).
bool wait_for_snapshots(const std::string& signature, curlAPI& api, const std::vector<std::string>& snapshot_ids,
                        const std::vector<volume>& volumes) {
    for (int pass = 1; pass <= wait_limit; ++pass) {
        kestrel::PollWait::sleep();
        std::size_t first_creating = snapshot_ids.size();
        for (std::size_t i = 0; i < snapshot_ids.size(); ++i) {
            std::string status;
            if (api.get_snapshot_status(snapshot_ids[i], status) != 0) {
                KS_LOG(KsLogLvl::Error) << signature << ": unable to get status of snapshot: '" << snapshot_ids[i]
                                        << "'";
                return false;
            }
            if (status == "creating") {
                if (first_creating == snapshot_ids.size()) first_creating = i;
            } else if (status != "available") {
                KS_LOG(KsLogLvl::Error) << signature << ": snapshot '" << snapshot_ids[i]
                                        << "' has unexpected status: " << status;
                return false;
            }
        }
        if (first_creating == snapshot_ids.size()) return true;
        if (pass == wait_limit) {
            const std::string volume_id = first_creating < volumes.size() ? volumes[first_creating].id : "";
            KS_LOG(KsLogLvl::Error) << signature << ": can't create snapshot: '" << snapshot_ids[first_creating]
                                    << "' of volume: '" << volume_id << "'. Break by timeout " << wait_limit;
        }
    }
    return false;
}

// Polls the new volumes together until every one is "available": each second
// one request per volume still being made. `copies[i]` is made from the
// snapshot of `volumes[i]`.
bool wait_for_new_volumes(const std::string& signature, curlAPI& api, const std::vector<std::string>& copies,
                          const std::vector<volume>& volumes) {
    using kestrel::PollWait;
    std::size_t stopped = 0;
    const auto outcome = PollWait::until_each(
        copies.size(),
        [&](std::size_t i) {
            std::string status;
            if (api.get_volume_status(copies[i], status) != 0) {
                KS_LOG(KsLogLvl::Error) << signature << ": unable to get status of volume: '" << copies[i] << "'";
                return PollWait::Progress::failed;
            }
            if (status == "available") return PollWait::Progress::done;
            if (status != "creating") {
                KS_LOG(KsLogLvl::Error) << signature << ": volume '" << copies[i]
                                        << "' has unexpected status: " << status;
                return PollWait::Progress::failed;
            }
            return PollWait::Progress::pending;
        },
        stopped, wait_limit);
    if (outcome == PollWait::Outcome::timed_out) {
        KS_LOG(KsLogLvl::Error) << signature << ": can't create volume: '" << copies[stopped]
                                << "' from snapshot: '" << volumes[stopped].snapshot_id << "'. Break by timeout "
                                << wait_limit;
    }
    return outcome == PollWait::Outcome::done;
}

bool wait_for_attachment(const std::string& signature, curlAPI& api, const std::string& id,
                         const std::string& source_volume_id, const std::string& kestrel_vm_id) {
    for (int poll = 1; poll <= wait_limit; ++poll) {
        kestrel::PollWait::sleep();
        std::string status;
        if (api.get_volume_status(id, status) != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to get status of volume: '" << id << "'";
            return false;
        }
        if (status == "in-use") return true;
    }
    KS_LOG(KsLogLvl::Error) << signature << ": unable to attach volume: '" << source_volume_id << "' to server: '"
                            << kestrel_vm_id << "'. Break by timeout " << wait_limit;
    return false;
}

}  // namespace

bool KsModuleOpenstack::prepare_resource_before_backup(const bool&) {
    const std::string signature = __PRETTY_FUNCTION__;
    const std::string& resource = options.resource;
    bool cloud_objects_possible = false;  // from the first snapshot on, failures clean up

    KS_LOG(KsLogLvl::Info) << "Got a task to make " << backup_type_word(options.backup_type) << " backup of VM '"
                           << resource << "'" << std::endl;
    KS_LOG(KsLogLvl::Info) << "Copy name: " << options.archive_name << std::endl;

    // The client is made before the try so that the clean-up after an
    // exception can still use it.
    curlAPI api(config);
    auto clean_up = [&] {
        // A later request can fail while earlier snapshots are still being made.
        kestrel::openstack::wait_until_settled(api, snapshot_ids, temporary_volumes);
        api.clean_after_backup(snapshot_ids, temporary_volumes, config.kestrel_vm_id);
        return false;
    };

    try {
        if (!load_api_version(false)) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get API version ";
            return false;
        }
        if (check_resource(resource) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get status of VM " << resource;
            return false;
        }
        const bool running = selected_vm.status == "ACTIVE";

        kestrel::openstack::openstack_module_conf script_settings;
        kestrel::openstack::read_script_settings(special_params, script_settings);

        server_conf server;
        if (api.get_server_config(selected_vm.id, server, true, !config.admin_name.empty()) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get VM configuration: '" << resource << "'";
            return false;
        }
        if (!server.image_id.empty()) {
            // Only a server that names an image can have booted from one.
            std::vector<std::string> devices;
            if (api.get_server_volume_devices(selected_vm.id, devices) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get volume attachments of server "
                                           << kestrel::as_quoted_single(resource);
                return false;
            }
            if (kestrel::openstack::boots_from_image(server, devices)) {
                KS_LOG_FN(KsLogLvl::Error) << ": server " << kestrel::as_quoted_single(resource)
                                           << " boots from image " << kestrel::as_quoted_single(server.image_id)
                                           << ": its root disk is no volume, and a backup of its volumes alone "
                                              "would leave it out; a server booted from an image is not backed up";
                return false;
            }
        }
        std::vector<std::string> net_ids;
        if (api.get_server_iface_net_ids(selected_vm.id, net_ids) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of Port Interfaces for server "
                                       << kestrel::as_quoted_single(resource);
            return false;
        }

        const std::string base = options.tmp_operation_directory + "/" + options.archive_name;
        if (!kestrel::openstack::create_operation_directory(signature, base, options.reference_snapshot,
                                                            options.autonomous))
            return false;
        kestrel::openstack::record_network_ids(snapshot_directory_path(), base, net_ids);

        kestrel::openstack::VmScriptCalls script_calls;
        script_calls.run_script_inside_vm = [this](const std::string& address, const std::string& instance,
                                                   const std::string& script, std::string& arguments,
                                                   kestrel::openstack::curlAPI_base* client, unsigned& timeout) {
            return run_script_inside_vm(address, instance, script, arguments, dynamic_cast<curlAPI*>(client),
                                        timeout);
        };
        script_calls.run_script_inside_vm_ssh = [this](const std::string& address, const std::string& script,
                                                       std::string& arguments, unsigned& timeout) {
            return run_script_inside_vm_ssh(address, script, arguments, timeout);
        };
        kestrel::openstack::VmScriptState script_state;
        if (running && !kestrel::openstack::run_script_before_snapshot(signature, config, script_settings, server,
                                                                       &api, script_calls, script_state))
            return false;

        kestrel::openstack::BackupFileList files;
        vm_config_path = base + ".vm.config";
        if (!kestrel::openstack::write_server_config(signature, vm_config_path, server, files)) return false;

        // Read after an exception, a path the analyzer does not follow.
        cloud_objects_possible = true;  // NOLINT(clang-analyzer-deadcode.DeadStores)
        std::vector<volume> volumes;
        for (const auto& id : server.attached_volumes) {
            volume record;
            if (api.get_volume_info(id, record) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get information for volume: '" << id << "'";
                return clean_up();
            }
            volumes.push_back(std::move(record));
        }
        for (auto& record : volumes) {
            std::string snapshot_id;
            {
                if (api.create_snapshot(options.archive_name, record, snapshot_id) != 0) {
                    KS_LOG_FN(KsLogLvl::Error) << ": unable to create snapshot for volume: '" << record.id << "'";
                    return clean_up();
                }
                snapshot_ids.push_back(snapshot_id);
            }
            record.snapshot_id = snapshot_id;
        }
        KS_LOG(KsLogLvl::Info) << "Wait while all snapshots " << " becomes available ..." << std::endl;
        if (!wait_for_snapshots(signature, api, snapshot_ids, volumes)) return clean_up();
        KS_LOG(KsLogLvl::Info) << "All snapshots are available now" << std::endl;

        // Every copy is asked for at once and waited for in one wait, so that
        // a server takes one creation time rather than one per volume (a
        // back-end that copies the data takes minutes for each). The compute
        // service attaches one volume of a server at a time: the attachments
        // go one after another.
        std::vector<std::string> copies;
        for (const auto& record : volumes) {
            KS_LOG(KsLogLvl::Info) << "Creating a volume from snapshot '" << record.snapshot_id << "' ..."
                                   << std::endl;
            volume_attachment_status copy;
            int created = 0;
            {
                created = api.create_volume(record, copy.volume_id, record.snapshot_id);
                if (created == 0) {
                    copy.attached = false;
                    temporary_volumes.push_back(copy);
                }
            }
            if (created != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to create volume from snapshot : '" << record.snapshot_id
                                           << "'";
                return clean_up();
            }
            copies.push_back(copy.volume_id);
            KS_LOG(KsLogLvl::Info) << "Wait while new volume '" << copy.volume_id << "' becomes available ..."
                                   << std::endl;
        }
        if (!wait_for_new_volumes(signature, api, copies, volumes)) return clean_up();
        for (const auto& id : copies) KS_LOG(KsLogLvl::Info) << "New volume '" << id << "' is available now" << std::endl;

        for (std::size_t i = 0; i < volumes.size(); ++i) {
            auto& record = volumes[i];
            const std::string& new_id = copies[i];
            {
                if (api.attach_volume(config.kestrel_vm_id, new_id) != 0) {
                    KS_LOG_FN(KsLogLvl::Error) << ": unable to attach volume '" << new_id << "' to server '"
                                               << config.current_host << "'";
                    return clean_up();
                }
                kestrel::openstack::set_attached_volume_status(temporary_volumes, new_id, true);
            }
            if (!wait_for_attachment(signature, api, new_id, record.id, config.kestrel_vm_id)) return clean_up();

            std::string device_name;
            if (kestrel::openstack::get_attached_block_device_name(new_id, config.kestrel_vm_id, device_name) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get name of block device after the disk "
                                           << kestrel::as_quoted_single(new_id) << " attachment";
                return clean_up();
            }
            const std::string device_path = "/dev/" + device_name;
            if (kestrel::openstack::check_block_device(device_path, config.current_host) != 0) return clean_up();
            KS_LOG(KsLogLvl::Info) << "Volume '" << new_id << "' was successfully attached to VM '"
                                   << config.kestrel_vm_id << "'" << std::endl;

            record.proxy_device = boost::filesystem::path(device_path).filename().string();
            const std::string config_path = base + "_" + record.proxy_device + ".config";
            volume_config_files.push_back(config_path);
            if (!kestrel::openstack::write_volume_config(signature, config_path, record, files)) return clean_up();
        }

        if (running && !kestrel::openstack::run_script_after_snapshot(signature, config, script_settings, server,
                                                                      &api, script_calls, script_state))
            return clean_up();

        kestrel::openstack::print_file_list(files, std::cout);
        options.resource_list_file = base + "." + "ksfd.list";
        server_name = server.name;
        if (!add_to_ksfd_list_file(options.resource_list_file, files, false)) return clean_up();
        return true;
    } catch (const boost::filesystem::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::filesystem:" << e.what();
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    // Whatever ended the run, nothing it made may stay in the cloud.
    if (cloud_objects_possible) (void)clean_up();
    return false;
}
