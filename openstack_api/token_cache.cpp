#include "openstack_api/token_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string_view>

#include <openssl/evp.h>
#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/login_body.h"
#include "utils/no_follow.h"

namespace kestrel::openstack {

namespace {

constexpr std::size_t max_cache_file = std::size_t{4} << 20;

std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xf]);
    }
    return out;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TokenCache::TokenCache(const conf& settings, bool admin) {
    if (settings.token_cache_dir.empty()) return;
    // The body names endpoint-independent parts (user or credential, project,
    // scope, region) and the secret, so a changed password or secret never
    // reuses a token the old one got.
    const std::string digest = sha256_hex(settings.identity_url + '\n' + (admin ? "admin" : "user") + '\n' +
                                          make_login_body(settings, admin));
    if (digest.empty()) return;
    dir_ = settings.token_cache_dir;
    digest_ = digest;
}

bool TokenCache::load(std::time_t now, std::int64_t margin, CachedToken& found) const {
    if (!enabled()) return false;
    const std::string path = dir_ + "/" + digest_ + ".token";
    Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0 || static_cast<std::size_t>(info.st_size) > max_cache_file) {
        KS_LOG(KsLogLvl::Warning) << "Token cache file " << path
                                  << " is not a private file of this user: not used";
        return false;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    if (::read(file.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    boost::system::error_code error;
    const boost::json::value document = boost::json::parse(text, error);
    const auto* object = document.if_object();
    if (error || object == nullptr) return false;
    const auto* key = object->if_contains("key");
    const auto* token = object->if_contains("token");
    const auto* expires = object->if_contains("expires");
    if (key == nullptr || !key->is_string() || key->get_string() != digest_ || token == nullptr ||
        !token->is_string() || expires == nullptr || !expires->is_int64()) {
        return false;
    }
    if (expires->get_int64() - now <= margin) return false;
    found.token = std::string(token->get_string());
    found.expires = static_cast<std::time_t>(expires->get_int64());
    const auto* catalog = object->if_contains("catalog");
    found.catalog = catalog != nullptr ? catalog_from_json(*catalog) : ServiceCatalog{};
    return true;
}

void TokenCache::store(const CachedToken& token) const {
    if (!enabled()) return;
    std::string error;
    // <root>/var may not exist yet on a fresh installation.
    const std::string parent = dir_.substr(0, dir_.find_last_of('/'));
    if ((!parent.empty() && parent != dir_ && !ks_utils_common::make_directory_no_follow(parent, error)) ||
        !ks_utils_common::make_directory_no_follow(dir_, error)) {
        KS_LOG(KsLogLvl::Warning) << "Token cache not written: " << error;
        return;
    }
    const std::string text = boost::json::serialize(boost::json::object{
        {"key", digest_},
        {"token", token.token},
        {"expires", static_cast<std::int64_t>(token.expires)},
        {"catalog", catalog_to_json(token.catalog)}});
    std::string temp = dir_ + "/." + digest_ + ".XXXXXX";
    Fd file{::mkstemp(temp.data())};  // mode 0600
    if (file.fd < 0) {
        KS_LOG(KsLogLvl::Warning) << "Token cache not written: unable to create a file in " << dir_;
        return;
    }
    const bool written = ::write(file.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(file.fd) == 0;
    const std::string path = dir_ + "/" + digest_ + ".token";
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        (void)::unlink(temp.c_str());
        KS_LOG(KsLogLvl::Warning) << "Token cache not written: " << path;
    }
}

void TokenCache::drop() const {
    if (!enabled()) return;
    (void)::unlink((dir_ + "/" + digest_ + ".token").c_str());
}

}  // namespace kestrel::openstack
