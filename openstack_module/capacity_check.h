#pragma once
// What a task will need of the cloud and of the proxy VM, checked before it
// makes anything: the block-storage quota left for its snapshots, volumes and
// gigabytes, and the free attachment slots of the Kestrel VM. A shortfall
// found here fails the task at once instead of half-way.
#include <cstdint>
#include <string>
#include <vector>

#include "openstack_api/conf.h"
#include "records/server_conf.h"
#include "records/volume.h"

class curlAPI;
class KsModuleOpenstack;

namespace kestrel::openstack {

/// What a task makes or attaches.
struct CapacityNeed {
    std::int64_t snapshots = 0;
    std::int64_t volumes = 0;
    std::int64_t gigabytes = 0;
    std::int64_t attachments = 0;  ///< disks attached to the Kestrel VM at once
};

/// The project whose quota is read: project_id, else the project of the
/// block-storage URL (".../v3/<project>"); empty when neither names one.
[[nodiscard]] std::string quota_project(const conf& config);

/// Checks `need` against the quota left (a 403 skips that part with an Info
/// line) and against max_proxy_attachments (proxy_settings.h) less the disks
/// the Kestrel VM has attached. Each shortfall is an Error after `signature` naming what is
/// missing and how much. True when nothing is short.
[[nodiscard]] bool check_capacity(const std::string& signature, curlAPI& api, const conf& config,
                                  const CapacityNeed& need);

/// A backup of `server`: a snapshot and a volume made from it for each
/// volume (both count against the gigabytes), each volume attached.
[[nodiscard]] bool check_backup_capacity(const std::string& signature, curlAPI& api, const conf& config,
                                         const server_conf& server);

/// A restore of `records`, of which the first `taken_over` are existing
/// volumes it writes over: the others are made; all are attached.
[[nodiscard]] bool check_restore_capacity(const std::string& signature, curlAPI& api, const conf& config,
                                          const std::vector<volume>& records, std::size_t taken_over);

}  // namespace kestrel::openstack
