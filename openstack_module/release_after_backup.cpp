// After the archiver: removing what backup preparation made, and deleting the
// server of an archiving task.
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_module/journal_sweep.h"
#include "openstack_module/ks_module_openstack.h"
#include "utils/shutdown.h"

namespace fs = boost::filesystem;

// Returns false on a failed login or an exception; a file that cannot be removed is only logged,
// and the release still succeeds.
bool KsModuleOpenstack::release_resource_after_backup() {
    try {
        curlAPI api(config);
        if (api.login(false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable login to url: " << config.identity_url;
            return false;
        }
        api.watch = journal.watch_for(options.task_id, config.kestrel_vm_id);
        // Runs before remove_backup_objects, on the same api.
        kestrel::openstack::adopt_lost_objects(api, journal, snapshot_ids, temporary_volumes);
        // A release that interrupts preparation (a shutdown signal) can meet
        // objects still being made.
        remove_backup_objects(api);

        std::vector<std::string> files{options.resource_list_file, vm_config_path};
        files.insert(files.end(), volume_config_files.begin(), volume_config_files.end());
        for (const auto& path : files) {
            // symlink_status counts a dangling symlink as present, and fs::remove then deletes the
            // link, not its target.
            if (path.empty() || !fs::exists(fs::symlink_status(path))) continue;
            // fs::remove returns false when nothing was removed.
            if (fs::remove(path))
                KS_LOG(KsLogLvl::Debug) << "Remove obsolete file: " << path << std::endl;
            else
                KS_LOG_FN(KsLogLvl::Error) << ": Unable to remove obsolete file: " << path;
        }
        // The signal path releases too: an interrupted backup is no success.
        if (kestrel::shutdown::requested())
            KS_LOG(KsLogLvl::Info) << "The task to make " << options.backup_type << " backup of VM '"
                                   << options.resource << "' was interrupted; its temporary objects are released"
                                   << std::endl
                                   << std::endl;
        else
            KS_LOG(KsLogLvl::Info) << "The task to make " << options.backup_type << " backup of VM '"
                                   << options.resource << "' completed successfully" << std::endl
                                   << std::endl;
        return true;
    } catch (const fs::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": fs:" << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return false;
}

// Failures are only logged; nothing reports them to the caller.
void KsModuleOpenstack::make_archiving() {
    KS_LOG(KsLogLvl::Info) << "Archive (delete) the resource: " << options.resource << std::endl;
    try {
        curlAPI api(config);
        if (api.login(false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get status of VM " << server_name;
            return;
        }
        // A nonzero result from delete_server_full is treated as failure.
        if (api.delete_server_full(options.resource) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to delete server: '" << options.resource << "'";
            return;
        }
        KS_LOG(KsLogLvl::Info) << "Server '" << server_name << " is now deleted" << std::endl;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << " exception:" << e.what();
    }
}
