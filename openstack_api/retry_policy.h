#pragma once
// When the client sends a request again: a busy service (503, 429), a Nova
// server action refused while the server has a task state (409), and a
// connection lost before an answer of a request that is safe to repeat. The
// waits grow exponentially up to a bound and go through PollWait, so tests
// replace the sleep.
#include <chrono>
#include <string>

namespace kestrel::openstack {

struct RetryPolicy {
    int attempts = 6;                                 ///< sends in all, the first included
    std::chrono::milliseconds first_wait{1000};       ///< doubled after every retry
    std::chrono::milliseconds longest_wait{30000};    ///< bound of one wait, Retry-After included
};

/// The policy of every request of the client.
[[nodiscard]] const RetryPolicy& default_retry_policy();

/// Whether an answer of `status` with `body` to a request of `method`
/// ("GET", "POST", "DELETE") on `url` asks to send it again later: 503 and
/// 429 always (the service did not take the request), 409 only for a POST
/// on a server's "/action" whose message names a task state.
[[nodiscard]] bool is_retryable_answer(long status, const std::string& method, const std::string& url,
                                       const std::string& body);

/// Wait before retry number `retry` (1 for the first): first_wait doubled
/// retry-1 times, or the seconds of `retry_after` (a Retry-After value;
/// an HTTP date or junk is ignored), at most longest_wait either way.
[[nodiscard]] std::chrono::milliseconds retry_wait(const RetryPolicy& policy, int retry,
                                                   const std::string& retry_after);

}  // namespace kestrel::openstack
