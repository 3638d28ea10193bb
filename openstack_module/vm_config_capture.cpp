/*
 * Writes the files a backup keeps beside its device archives and builds the archiver's list of
 * them. Each write_* call saves a record and enters its path in the shared BackupFileList under
 * its name in the archive; print_file_list shows the result. create_operation_directory makes the
 * directory these files go to and, when that fails, removes a reference snapshot that is not
 * autonomous.
 */
#include "openstack_module/vm_config_capture.h"

#include <boost/filesystem.hpp>

#include "logging/ks_log.h"
#include "records/config_archive.h"
#include "utils/no_follow.h"

namespace fs = boost::filesystem;

namespace kestrel::openstack {

bool create_operation_directory(const std::string& signature, const std::string& path,
                                const std::string& reference_snapshot, bool autonomous) {
    if (fs::create_directory(path)) return true;  // throws for any failure but "exists"
    KS_LOG(KsLogLvl::Error) << signature << ": can't create directory: " << path;
    // Reached only when the path already exists; the reference snapshot is then removed unless the
    // mode is autonomous, and a failure to remove it is ignored.
    if (!reference_snapshot.empty() && !autonomous) {
        boost::system::error_code ignored;
        fs::remove(reference_snapshot, ignored);
    }
    return false;
}

void record_network_ids(const std::string& snapshot_dir, const std::string& operation_dir,
                        const std::vector<std::string>& net_ids) {
    // One id per line, each ending in a newline; an empty list writes empty files.
    std::string text;
    for (const auto& id : net_ids) text += id + '\n';
    // Both directories lie in the task's operation directory: a link planted
    // there is refused, not written through.
    for (const fs::path& target : {fs::path(snapshot_dir) / net_uuids_file_name,
                                   fs::path(operation_dir) / net_uuids_file_name}) {
        std::string error;
        // The same text goes to both targets, snapshot directory first; the first failure throws,
        // so the operation-directory copy is not written when the snapshot one fails.
        if (!ks_utils_common::write_file_no_follow(target.string(), text, false, error))
            throw fs::filesystem_error("can't write network ids: " + error, target,
                                       boost::system::errc::make_error_code(boost::system::errc::io_error));
    }
}

bool write_server_config(const std::string& signature, const std::string& path, server_conf& record,
                         BackupFileList& files) {
    if (!kestrel::save_config_file(path, record)) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to create virtual machine config file " << path;
        return false;
    }
    KS_LOG(KsLogLvl::Info) << "VM configuration was captured here: " << path << std::endl;
    // Entering the same path again replaces its archive name, since BackupFileList is a map keyed
    // by path.
    files[path] = "vm.config";
    return true;
}

bool write_volume_config(const std::string& signature, const std::string& path, volume& record,
                         BackupFileList& files) {
    if (!kestrel::save_config_file(path, record)) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to create volume config file";
        return false;
    }
    files[path] = record.id + ".conf";
    // The proxy device node is archived too, under its bare device name: a proxy_device of "vdb"
    // enters /dev/vdb as "vdb".
    files["/dev/" + record.proxy_device] = record.proxy_device;
    return true;
}

void print_file_list(const BackupFileList& files, std::ostream& out) {
    out << "File list to backup: " << '\n';
    for (const auto& [path, name] : files) out << path << " : " << name << '\n';
    out.flush();
}

}  // namespace kestrel::openstack
