#pragma once
// Tokens kept across runs: one root-only file per login (identity endpoint,
// token kind, user or credential, project and scope) under the cache
// directory, with the token's expiry and catalog. A run reuses a token until
// the renewal margin and drops it when the cloud refuses it. A file that is
// not a regular file of the module's user with mode 0600 is ignored, and no
// file holds the password or secret: the name and the stored key are a
// SHA-256 digest of everything the login sends.
#include <cstdint>
#include <ctime>
#include <string>

#include "openstack_api/conf.h"
#include "openstack_api/service_catalog.h"

namespace kestrel::openstack {

struct CachedToken {
    std::string token;
    std::time_t expires = 0;
    ServiceCatalog catalog;
};

class TokenCache {
public:
    /// The cache of `settings` for the user's (`admin` false) or the
    /// administrator's token; disabled when settings.token_cache_dir is empty.
    TokenCache(const conf& settings, bool admin);

    [[nodiscard]] bool enabled() const { return !dir_.empty(); }
    /// A token that expires more than `margin` seconds after `now`. False
    /// when there is none (or the file is unusable, logged at Debug).
    [[nodiscard]] bool load(std::time_t now, std::int64_t margin, CachedToken& found) const;
    /// Replaces the file atomically; a failure is a Warning only, the run
    /// goes on with its token.
    void store(const CachedToken& token) const;
    /// Removes the file, as after the cloud refused the token.
    void drop() const;

private:
    std::string dir_;
    std::string digest_;  ///< of the login body and the identity URL
};

}  // namespace kestrel::openstack
