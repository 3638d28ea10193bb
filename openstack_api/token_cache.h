#pragma once
// Tokens kept across runs: one root-only file per login (identity endpoint,
// token kind, user or credential, project and scope) under the cache
// directory, with the token's expiry and catalog. A run reuses a token until
// the renewal margin and drops it when the cloud refuses it. A file that is
// not a regular file of the module's user with mode 0600 is ignored, a cache
// directory of another user or writable by others is refused, and no file
// holds the password or secret: the name and the stored key are an
// HMAC-SHA-256 of everything the login sends, under a random key kept in a
// private file beside the directory ("<dir>.key", made on first store).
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
    /// The keyed digest of the login that names the file; the key is made
    /// when `make` and there is none. False (an unusable key logged) without it.
    [[nodiscard]] bool name(bool make, std::string& digest) const;
    /// Whether the directory is there and private to this user (logged when not).
    [[nodiscard]] bool private_directory() const;

    std::string dir_;
    std::string key_path_;
    std::string login_;  ///< the identity URL, the token's kind and the login body
};

}  // namespace kestrel::openstack
