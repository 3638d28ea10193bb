#pragma once
// The disks a server's flavor gives it besides its root disk and volumes:
// an ephemeral disk and swap live on the hypervisor, and neither volume
// snapshots nor an image of the server capture them.
#include <string>
#include <vector>

#include "openstack_api/curl_api.h"
#include "records/server_conf.h"

namespace kestrel::openstack {

/// Reads the flavor of `server` before anything is made. Swap is never
/// backed up: one Info line says so. An ephemeral disk refuses the backup
/// (Error naming it and its size; false) unless `skip_ephemeral`, the
/// operator's choice: then a Warning names it and `left_out` receives its
/// description for the VM configuration file. false (logged) also when the
/// flavor cannot be read. Messages begin with `signature`.
[[nodiscard]] bool check_flavor_disks(const std::string& signature, curlAPI& api, const server_conf& server,
                                      bool skip_ephemeral, std::vector<std::string>& left_out);

/// Appends one line per description of `left_out` to the VM configuration
/// file at `path`, after its record: readers of the record alone stop
/// before them. false (logged) when the file cannot be written.
[[nodiscard]] bool record_left_out_disks(const std::string& signature, const std::string& path,
                                         const std::vector<std::string>& left_out);

/// The descriptions record_left_out_disks appended to the VM configuration
/// file at `path`; none when it holds none or cannot be read.
[[nodiscard]] std::vector<std::string> read_left_out_disks(const std::string& path);

}  // namespace kestrel::openstack
