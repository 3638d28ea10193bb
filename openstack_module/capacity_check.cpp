/*
 * Checks, before a backup or a restore makes anything, that the project's block-storage quota and
 * the Kestrel VM's free attachment slots cover what the task will need. check_backup_capacity and
 * check_restore_capacity tally a CapacityNeed from volume records, and check_capacity passes it to
 * the quota check and the attachment check. The quota belongs to the project that quota_project
 * derives from the configuration. Each shortfall is logged, and a true result means nothing is
 * short.
 */
#include "openstack_module/capacity_check.h"

#include <algorithm>
#include <string_view>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/quotas.h"
#include "openstack_module/proxy_settings.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

// Gigabytes of a volume record; 0 when its size is no number (the
// service's own check catches that volume later).
std::int64_t gigabytes_of(const volume& record) {
    // Only 1 to 12 decimal digits are accepted, so std::stoll cannot overflow or throw: "40" gives
    // 40, while "", "4.5" or "-3" give 0.
    const std::string& size = record.size;
    if (size.empty() || size.size() > 12 || !std::all_of(size.begin(), size.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return 0;
    return std::stoll(size);
}

bool check_quota(const std::string& signature, curlAPI& api, const conf& config, const CapacityNeed& need) {
    // A need of nothing makes no API call; the attachment count is not looked at here.
    if (need.snapshots == 0 && need.volumes == 0 && need.gigabytes == 0) return true;
    const std::string project = quota_project(config);
    // Without a project the quota cannot be read, so that part of the check passes.
    if (project.empty()) {
        KS_LOG(KsLogLvl::Info) << "No project id is known for the block-storage quota: its check is skipped"
                               << std::endl;
        return true;
    }
    BlockStorageQuota quota;
    const int read = read_block_storage_quota(api, project, quota);
    // A forbidden read is treated as nothing short, not as a failure.
    if (read == quota_forbidden) {
        KS_LOG(KsLogLvl::Info) << "The block-storage quota of project " << as_quoted_single(project)
                               << " is not shown to this user (403): its check is skipped" << std::endl;
        return true;
    }
    if (read != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to read the block-storage quota of project "
                                << as_quoted_single(project);
        return false;
    }
    // The rows bind references into `quota` and `need`, which both outlive the loop.
    const struct {
        const char* name;
        const QuotaUsage& usage;
        std::int64_t needed;
    } rows[] = {{"snapshots", quota.snapshots, need.snapshots},
                {"volumes", quota.volumes, need.volumes},
                {"gigabytes", quota.gigabytes, need.gigabytes}};
    // Every row is checked, even after one is short, so that each shortfall is logged.
    bool enough = true;
    for (const auto& row : rows) {
        const std::int64_t left = row.usage.left();
        // A negative `left` skips the row, as does a need within what is left. For example, needed
        // 3 and left 2 logs "1 missing".
        if (left < 0 || row.needed <= left) continue;
        KS_LOG(KsLogLvl::Error) << signature << ": not enough block-storage quota for " << row.name << ": "
                                << row.needed << " needed, " << left << " left, " << (row.needed - left)
                                << " missing (limit " << row.usage.limit << ", in use " << row.usage.in_use
                                << ", reserved " << row.usage.reserved << ")";
        enough = false;
    }
    return enough;
}

bool check_attachments(const std::string& signature, curlAPI& api, const conf& config, std::int64_t needed) {
    if (needed == 0) return true;
    std::vector<std::string> devices;
    if (api.get_server_volume_devices(config.kestrel_vm_id, devices) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to read the volume attachments of the Kestrel VM "
                                << as_quoted_single(config.kestrel_vm_id);
        return false;
    }
    const auto attached = static_cast<std::int64_t>(devices.size());
    const std::int64_t most = proxy_settings().max_attachments;
    // Clamped at 0: with a maximum of 10 and 12 disks attached, 0 are left, so a need of 2 is
    // reported as 2 missing.
    const std::int64_t left = std::max<std::int64_t>(most - attached, 0);
    if (needed <= left) return true;
    KS_LOG(KsLogLvl::Error) << signature << ": not enough free attachment slots on the Kestrel VM "
                            << as_quoted_single(config.kestrel_vm_id) << ": " << needed << " needed, " << left
                            << " left, " << (needed - left) << " missing (max_proxy_attachments " << most << ", "
                            << attached << " attached)";
    return false;
}

}  // namespace

// project_id wins when it is set. Otherwise trailing slashes are dropped and the last path segment
// is taken, but only when it follows "/v3": ".../v3/p1/" gives "p1", while ".../v2/p1" or a URL
// without a slash gives "".
std::string quota_project(const conf& config) {
    if (!config.project_id.empty()) return config.project_id;
    std::string_view url = config.volume_url;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    const auto slash = url.rfind('/');
    if (slash == std::string_view::npos || slash < 3 || url.substr(0, slash).ends_with("/v3") == false) return {};
    return std::string(url.substr(slash + 1));
}

bool check_capacity(const std::string& signature, curlAPI& api, const conf& config, const CapacityNeed& need) {
    // Both are checked, so that one run names every shortfall.
    const bool quota = check_quota(signature, api, config, need);
    const bool slots = check_attachments(signature, api, config, need.attachments);
    return quota && slots;
}

bool check_backup_capacity(const std::string& signature, curlAPI& api, const conf& config,
                           const server_conf& server) {
    CapacityNeed need;
    // A single unreadable volume fails the whole check before any quota is read.
    for (const auto& id : server.attached_volumes) {
        volume record;
        if (api.get_volume_info(id, record) != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to get information for volume: '" << id << "'";
            return false;
        }
        ++need.snapshots;
        ++need.volumes;
        need.gigabytes += 2 * gigabytes_of(record);  // the snapshot and the volume made from it
        ++need.attachments;
    }
    return check_capacity(signature, api, config, need);
}

bool check_restore_capacity(const std::string& signature, curlAPI& api, const conf& config,
                            const std::vector<volume>& records, std::size_t taken_over) {
    CapacityNeed need;
    for (std::size_t i = 0; i < records.size(); ++i) {
        ++need.attachments;
        // Volumes the restore takes over already exist, so they add only an attachment. For
        // example, 3 records with taken_over 1 give 3 attachments and 2 volumes, whose gigabytes
        // come from records 1 and 2.
        if (i < taken_over) continue;
        ++need.volumes;
        need.gigabytes += gigabytes_of(records[i]);
    }
    return check_capacity(signature, api, config, need);
}

}  // namespace kestrel::openstack
