#pragma once
// The block-storage quota of a project with its usage
// (GET /os-quota-sets/{project_id}?usage=true), read before a task makes
// anything.
#include <cstdint>
#include <string>

#include "openstack_api/curl_api_base.h"

namespace kestrel::openstack {

/// One quota: its limit (-1: unlimited) and what is taken of it.
struct QuotaUsage {
    std::int64_t limit = -1;
    std::int64_t in_use = 0;
    std::int64_t reserved = 0;
    /// What is left; -1 when unlimited, never below 0 otherwise.
    [[nodiscard]] std::int64_t left() const {
        if (limit < 0) return -1;
        const std::int64_t free = limit - in_use - reserved;
        return free < 0 ? 0 : free;
    }
};

/// The quotas a backup or restore consumes.
struct BlockStorageQuota {
    QuotaUsage volumes;
    QuotaUsage snapshots;
    QuotaUsage gigabytes;
};

/// Result of read_block_storage_quota when the service refuses to show the
/// quota (403: the policy keeps it from the user).
inline constexpr int quota_forbidden = 3;

/// Reads the quota of `project_id` with its usage into `quota`: 0;
/// `quota_forbidden`; 2 when the request fails or another status comes; 6
/// for an answer that is no quota set. Every failure but a 403 is logged.
[[nodiscard]] int read_block_storage_quota(curlAPI_base& client, const std::string& project_id,
                                           BlockStorageQuota& quota) noexcept;

}  // namespace kestrel::openstack
