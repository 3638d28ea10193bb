#pragma once
// Which redirects the client follows. A request that carries a credential
// (the login's password, a token) follows none: the credential would go to
// whatever host the answer names. Version discovery, which carries nothing,
// follows a redirect only within the same origin.
#include <string>

typedef void CURL;

namespace kestrel::openstack {

/// Hops version discovery follows before it takes the answer as it is.
inline constexpr int max_redirects = 10;

/// Whether `to` has the scheme, host and port of `from` (ports filled in
/// from the scheme, host names compared without case). False when either
/// does not parse; an https URL never matches an http one.
[[nodiscard]] bool same_origin(const std::string& from, const std::string& to);

/// Why the redirect from `from` to `to`, after `hops` redirects, is not
/// followed; nullptr when it may be. A request that carries a token or a body
/// (`carries_credentials`) follows none.
[[nodiscard]] const char* redirect_refusal(bool carries_credentials, int hops, const std::string& from,
                                           const std::string& to);

/// The absolute URL the finished transfer on `handle` redirects to: empty
/// unless `status` is 3xx and the answer has a Location.
[[nodiscard]] std::string redirect_target(CURL* handle, long status);

/// Logs at Warning, after `signature`, that the redirect to `target` was not
/// followed and why.
void warn_redirect_refused(const char* signature, const std::string& target, const char* reason);

}  // namespace kestrel::openstack
