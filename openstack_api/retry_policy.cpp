/*
 * Decides which answers are sent again and how long to wait before each retry. The policy is one
 * function-local static built with the defaults of RetryPolicy.
 */
#include "openstack_api/retry_policy.h"

#include <algorithm>
#include <cctype>

#include <boost/algorithm/string/trim.hpp>

namespace kestrel::openstack {

const RetryPolicy& default_retry_policy() {
    static const RetryPolicy policy;
    return policy;
}

bool is_retryable_answer(long status, const std::string& method, const std::string& url, const std::string& body) {
    if (status == 503 || status == 429) return true;
    // Nova: "Cannot 'stop' instance ... while it is in task_state powering-off".
    return status == 409 && method == "POST" && url.find("/servers/") != std::string::npos &&
           url.ends_with("/action") && body.find("task_state") != std::string::npos;
}

std::chrono::milliseconds retry_wait(const RetryPolicy& policy, int retry, const std::string& retry_after) {
    std::string seconds = boost::algorithm::trim_copy(retry_after);
    // At most nine digits keeps std::stol from overflowing. For example, " 120 " trims to 120 and
    // becomes 120000 ms, which the default bound lowers to 30000.
    const bool is_number = !seconds.empty() && seconds.size() <= 9 &&
                           std::all_of(seconds.begin(), seconds.end(), [](unsigned char c) { return std::isdigit(c); });
    std::chrono::milliseconds wait = policy.first_wait;
    if (is_number) {
        wait = std::chrono::seconds(std::stol(seconds));
    } else {
        // Doubling stops once the bound is reached, so a large retry number cannot overflow. With
        // the defaults, retry 3 gives 1000, then 2000, then 4000 ms.
        for (int i = 1; i < retry && wait < policy.longest_wait; ++i) wait *= 2;
    }
    return std::min(wait, policy.longest_wait);
}

}  // namespace kestrel::openstack
