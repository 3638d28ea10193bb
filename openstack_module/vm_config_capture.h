#pragma once
// The files a backup writes next to the devices it archives: the operation
// directory with the server's network ids, the server and volume
// configuration files, and the archiver's file list.
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "records/server_conf.h"
#include "records/volume.h"

namespace kestrel::openstack {

/// Local path -> name in the archive, in byte order of the path.
using BackupFileList = std::map<std::string, std::string>;

/// Name of the network-id file in the snapshot and operation directories.
inline constexpr const char* net_uuids_file_name = "net_uuids";

/// Creates the single directory `path` (its parent must exist). False when it
/// already exists (logged after `signature`); then the reference snapshot
/// file `reference_snapshot` is removed, except in `autonomous` mode, where
/// that file is the operator's own copy that later incrementals and every
/// restore need. Other failures throw boost::filesystem::filesystem_error.
[[nodiscard]] bool create_operation_directory(const std::string& signature, const std::string& path,
                                              const std::string& reference_snapshot, bool autonomous);

/// Writes `net_ids`, one per line, to `snapshot_dir`/net_uuids (anew) and
/// copies that file into `operation_dir`. Throws
/// boost::filesystem::filesystem_error when either cannot be written.
void record_network_ids(const std::string& snapshot_dir, const std::string& operation_dir,
                        const std::vector<std::string>& net_ids);

/// Writes the server configuration to `path` and enters it as "vm.config".
/// False when the file cannot be written (logged after `signature`).
[[nodiscard]] bool write_server_config(const std::string& signature, const std::string& path, server_conf& record,
                                       BackupFileList& files);

/// Writes the volume configuration to `path` and enters it as "<volume
/// id>.conf" and /dev/<proxy_device> as <proxy_device>. False when the file
/// cannot be written (logged after `signature`).
[[nodiscard]] bool write_volume_config(const std::string& signature, const std::string& path, volume& record,
                                       BackupFileList& files);

/// "File list to backup: " and one "path : name" line per entry.
void print_file_list(const BackupFileList& files, std::ostream& out);

}  // namespace kestrel::openstack
