/*
 * Reads a project's block-storage quota with its usage. read_block_storage_quota builds a GET on
 * the volume endpoint that accepts any status, and its answer callback sorts the status before
 * handing a 200 body to a member reader that unwraps "quota_set" and fills volumes, snapshots and
 * gigabytes through read_usage. The values go into a local record that is copied to the caller
 * only when the result is 0, so any failure leaves `quota` as it was.
 */
#include "openstack_api/quotas.h"

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/exchange.h"
#include "openstack_api/url_segment.h"

namespace json = boost::json;

namespace kestrel::openstack {

namespace {

// A member of the quota set: {"limit": L, "in_use": U, "reserved": R, ...}.
bool read_usage(const json::object& set, const char* name, QuotaUsage& usage) {
    const auto* member = set.if_contains(name);
    // A missing member, or one that is not an object, fails the whole quota set.
    if (member == nullptr || !member->is_object()) return false;
    const auto& item = member->get_object();
    const auto number = [&](const char* key, std::int64_t& into) {
        const auto* value = item.if_contains(key);
        // An absent key keeps the QuotaUsage default, e.g. reserved stays 0 and in_use stays 0.
        if (value == nullptr) return true;  // older services leave "reserved" out
        // Only is_int64 passes: a number boost stored as uint64 or double fails the member.
        if (!value->is_int64()) return false;
        into = value->get_int64();
        return true;
    };
    // "limit" is the one key that must be there; in_use and reserved may be absent and keep their
    // defaults.
    return item.contains("limit") && number("limit", usage.limit) && number("in_use", usage.in_use) &&
           number("reserved", usage.reserved);
}

}  // namespace

int read_block_storage_quota(curlAPI_base& client, const std::string& project_id, BlockStorageQuota& quota) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        // Any status is read here: a 403 is an answer, not a failure.
        const Exchange request{.signature = signature,
                               .url = client.get_volume_url() + "/os-quota-sets/" + url_segment(project_id) +
                                      "?usage=true",
                               .expected = 0};
        // Filled here rather than in `quota`, so a set that fails after one good member leaves
        // nothing half-written at the caller.
        BlockStorageQuota read;
        const AnswerReader quota_set = member(
            client, signature, 6,
            {"quota_set", ": quota set is empty", ": json value is not a 'quota_set' object",
             ": json object is empty. Expected a quota set"},
            [&](const json::object& set) {
                // The checks stop at the first member that fails, and one message covers all
                // three.
                if (read_usage(set, "volumes", read.volumes) && read_usage(set, "snapshots", read.snapshots) &&
                    read_usage(set, "gigabytes", read.gigabytes))
                    return 0;
                KS_LOG(KsLogLvl::Error) << signature
                                        << ": the quota set lacks the usage of volumes, snapshots or gigabytes";
                return 6;
            });
        const int result = exchange(client, request, [&](const std::string& response) {
            // Tested before the body is read, so a 403 returns quota_forbidden without a log line.
            if (client.http_code == 403) return quota_forbidden;
            if (client.http_code != 200) {
                KS_LOG(KsLogLvl::Error) << signature << ": unable to read the block-storage quota, got http code: "
                                        << client.http_code << ", API response: " << response;
                return 2;
            }
            return quota_set(response);
        });
        // Copied only on success, so a 403, a bad status or a malformed set leaves the caller's
        // quota untouched.
        if (result == 0) quota = read;
        return result;
    });
}

}  // namespace kestrel::openstack
