/*
 * Keeps one identity token, with its expiry and service catalog, in a per-user directory so later
 * runs can skip logging in. The file name is an HMAC-SHA256 of the identity URL, role and login
 * body under a random key kept beside the directory, so each distinct login maps to its own file.
 * name() derives that name and creates the key only when store asks. load checks the directory and
 * the file's owner, permissions and size before parsing, and rejects tokens that expire within the
 * margin. store writes through a temporary file and a rename, and drop removes the file for the
 * current login.
 */
#include "openstack_api/token_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <string_view>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/login_body.h"
#include "utils/no_follow.h"
#include "utils/private_path.h"

namespace kestrel::openstack {

namespace {

// Upper bound on a cache file that load will read: 4 MiB (4 << 20 bytes). Larger files are refused
// before any buffer is allocated.
constexpr std::size_t max_cache_file = std::size_t{4} << 20;

// Key length in bytes; read_key accepts a key file only of exactly this size.
constexpr std::size_t key_size = 32;

// Two lowercase hex digits per byte, high nibble first: byte 0xa5 becomes "a5", so a 32-byte
// digest gives a 64-character name.
std::string hex_of(const unsigned char* bytes, std::size_t length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0xf]);
    }
    return out;
}

// Closes the descriptor when it leaves scope, so every early return in the readers and writers
// releases it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the key at `path`: a private regular file of this user holding
// key_size bytes. False when there is none; `error` set when there is one
// that cannot be used.
bool read_key(const std::string& path, std::string& key, std::string& error) {
    Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) {
        // A missing key is not an error: error stays empty so name() may create one. Any other
        // open failure, such as a symlink refused by O_NOFOLLOW, is reported.
        if (errno != ENOENT) error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    if (!ks_utils_common::is_private_to_user(info, path, error)) return false;
    // Besides the ownership check, any group or other permission bit rejects the key; mode 0640,
    // for example, is refused.
    if ((info.st_mode & 077) != 0) {
        error = path + " is readable by other users: not used";
        return false;
    }
    std::string bytes(key_size, '\0');
    // The size must be exactly key_size, and one read must return all of it; a shorter or longer
    // file is refused.
    if (info.st_size != static_cast<off_t>(key_size) ||
        ::read(file.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        error = path + " does not hold a whole key";
        return false;
    }
    key = std::move(bytes);
    return true;
}

// Makes a new random key at `path` unless another run made one first: the
// key is written whole to a file of its own and linked in place, so no run
// ever reads half a key and none replaces another's.
bool make_key(const std::string& path, std::string& error) {
    std::array<unsigned char, key_size> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        error = "no random bytes for the key " + path;
        return false;
    }
    // mkstemp replaces the six X's in place with a unique suffix, so temp then names the created
    // file.
    std::string temp = path + ".XXXXXX";
    Fd file{::mkstemp(temp.data())};  // mode 0600
    if (file.fd < 0) {
        error = "unable to create a file for the key " + path;
        return false;
    }
    const bool written = ::write(file.fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::fsync(file.fd) == 0;
    // link fails with EEXIST when another run put its key in place first. That counts as success,
    // and read_key then reads the other run's key. The temporary name is removed either way.
    const bool linked = written && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    (void)::unlink(temp.c_str());
    if (!linked) error = "unable to write the key " + path;
    return linked;
}

}  // namespace

TokenCache::TokenCache(const conf& settings, bool admin) {
    // With no cache directory configured, dir_, key_path_ and login_ all stay empty.
    if (settings.token_cache_dir.empty()) return;
    dir_ = settings.token_cache_dir;
    // Beside the cache, not in it: <root>/var/token-cache.key.
    key_path_ = dir_ + ".key";
    // The body names endpoint-independent parts (user or credential, project,
    // scope, region) and the secret, so a changed password or secret never
    // reuses a token the old one got.
    login_ = settings.identity_url + '\n' + (admin ? "admin" : "user") + '\n' + make_login_body(settings, admin);
}

bool TokenCache::name(bool make, std::string& digest) const {
    std::string key;
    std::string error;
    // Creates the key only when make is true and the key is simply absent; a key that exists but
    // fails the checks is never replaced. Any failure logs its reason, if one was set, and returns
    // false.
    if (!read_key(key_path_, key, error) && error.empty() && make && make_key(key_path_, error))
        (void)read_key(key_path_, key, error);
    if (key.size() != key_size) {
        if (!error.empty()) KS_LOG(KsLogLvl::Error) << "Token cache key: " << error;
        return false;
    }
    // A keyed digest: the name tells nothing of the password to one who
    // can list the directory but not read the key.
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    // The digest covers all of login_, so a different identity URL, role or login body gives a
    // different file name.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(login_.data()),
             login_.size(), mac.data(), &length) == nullptr)
        return false;
    digest = hex_of(mac.data(), length);
    return true;
}

bool TokenCache::private_directory() const {
    struct stat info {};
    // A missing directory quietly means nothing is cached. One that exists but is not a private
    // directory of this user is logged and ignored.
    if (::lstat(dir_.c_str(), &info) != 0) return false;  // nothing stored yet
    std::string error;
    if (!S_ISDIR(info.st_mode)) error = dir_ + " is not a directory";
    if (error.empty() && ks_utils_common::is_private_to_user(info, dir_, error)) return true;
    KS_LOG(KsLogLvl::Error) << "Token cache " << error;
    return false;
}

bool TokenCache::load(std::time_t now, std::int64_t margin, CachedToken& found) const {
    std::string digest;
    // name(false) never creates a key: without one nothing can have been stored, so load simply
    // misses.
    if (!enabled() || !private_directory() || !name(false, digest)) return false;
    const std::string path = dir_ + "/" + digest + ".token";
    Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat info {};
    // The file must be a regular file owned by the effective user, with no group or other bits,
    // and at most max_cache_file bytes. Otherwise it is skipped with a warning.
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
    // The stored key must equal the digest, so a file copied under another login's name is not
    // used. Every field must also have its expected JSON type.
    if (key == nullptr || !key->is_string() || key->get_string() != digest || token == nullptr ||
        !token->is_string() || expires == nullptr || !expires->is_int64()) {
        return false;
    }
    // A token expiring within margin seconds counts as missing. With now 1000 and margin 300, an
    // expiry at 1300 is rejected and one at 1301 is accepted.
    if (expires->get_int64() - now <= margin) return false;
    found.token = std::string(token->get_string());
    found.expires = static_cast<std::time_t>(expires->get_int64());
    const auto* catalog = object->if_contains("catalog");
    // A missing catalog gives an empty one rather than failing the load.
    found.catalog = catalog != nullptr ? catalog_from_json(*catalog) : ServiceCatalog{};
    return true;
}

void TokenCache::store(const CachedToken& token) const {
    if (!enabled()) return;
    std::string error;
    // <root>/var may not exist yet on a fresh installation.
    const std::string parent = dir_.substr(0, dir_.find_last_of('/'));
    if (!parent.empty() && parent != dir_ && !ks_utils_common::make_directory_no_follow(parent, error)) {
        KS_LOG(KsLogLvl::Warning) << "Token cache not written: " << error;
        return;
    }
    if (!ks_utils_common::make_private_directory(dir_, 0700, error)) {
        KS_LOG(KsLogLvl::Error) << "Token cache not written: " << error;
        return;
    }
    std::string digest;
    // name(true) may create the key here; this is the only call that makes one.
    if (!name(true, digest)) {
        KS_LOG(KsLogLvl::Warning) << "Token cache not written: no key to name its file";
        return;
    }
    const std::string text = boost::json::serialize(boost::json::object{
        {"key", digest},
        {"token", token.token},
        {"expires", static_cast<std::int64_t>(token.expires)},
        {"catalog", catalog_to_json(token.catalog)}});
    // The dot-prefixed temporary file lives in the same directory, so the rename replaces the
    // token file in one step and readers see either the old file or the new one.
    std::string temp = dir_ + "/." + digest + ".XXXXXX";
    Fd file{::mkstemp(temp.data())};  // mode 0600
    if (file.fd < 0) {
        KS_LOG(KsLogLvl::Warning) << "Token cache not written: unable to create a file in " << dir_;
        return;
    }
    const bool written = ::write(file.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(file.fd) == 0;
    const std::string path = dir_ + "/" + digest + ".token";
    // On failure the temporary file is removed, and any previous cache file stays in place.
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        (void)::unlink(temp.c_str());
        KS_LOG(KsLogLvl::Warning) << "Token cache not written: " << path;
    }
}

// Removes only the current login's file. Without a key there is no name, so nothing is removed.
void TokenCache::drop() const {
    std::string digest;
    if (!enabled() || !name(false, digest)) return;
    (void)::unlink((dir_ + "/" + digest + ".token").c_str());
}

}  // namespace kestrel::openstack
