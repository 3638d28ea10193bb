/*
 * Gives each module and resource pair a lock file whose name is a keyed digest of the two names,
 * and makes an inter-process lock on that file the mutex for the resource.
 * resource_lock_file_handler computes the path and creates the file when it is constructed.
 * resource_file_lock then records the file's device and inode and opens a boost file_lock on it.
 * Its try_lock compares that identity again, so a lock on a file that has since been removed does
 * not count. The destructor deletes the file only when this process can take the lock, and
 * reassign_resource_locker swaps in a fresh lock so that the old one is released by its
 * destructor.
 */
#include "framework/resource_lock.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <boost/format.hpp>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "framework/guard_settings.h"
#include "logging/ks_log.h"
#include "utils/kestrel_root.h"
#include "utils/quoting.h"

namespace kestrel::module {

// path_ is computed from module_name_ after that member has been moved in, which depends on
// module_name_ and resource_name_ being declared before path_.
resource_lock_file_handler::resource_lock_file_handler(std::string module_name, std::string resource_name)
    : module_name_(std::move(module_name)),
      resource_name_(std::move(resource_name)),
      path_(make_lock_file_path(make_lock_file_name(module_name_, resource_name_))) {
    // A failure here throws out of the constructor, so no handler exists without its file.
    create();
}

std::string resource_lock_file_handler::make_lock_file_name(const std::string& module, const std::string& resource) {
    // The key is read through GuardSettings::load on every call.
    return make_lock_file_name(module, resource, GuardSettings::load().lock_name_key);
}

std::string resource_lock_file_handler::make_lock_file_name(const std::string& module, const std::string& resource,
                                                            const std::string& key) {
    const std::string message = module + resource;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr)
        throw std::runtime_error("HMAC-SHA-256 of the lock file name failed");

    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(std::size_t{2} * length);
    // i runs from length-1 down to 0, so the text starts with the last byte. SHA-256 gives 32
    // bytes and 64 digits, and the 8 digits kept are the last 4 bytes. Processes share a lock only
    // if they derive the same name.
    for (unsigned int i = length; i-- > 0;) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    KS_LOG(KsLogLvl::Debug) << "module " << kestrel::as_quoted(module) << " resource " << kestrel::as_quoted(resource)
                            << " hash string is " << text << "." << " will be truncated to " << hash_substr_length
                            << " characters at begin.";
    return "Kestrel_MOD_mutex_" + text.substr(0, hash_substr_length);
}

std::filesystem::path resource_lock_file_handler::make_lock_files_dir_path() {
    return std::filesystem::path(kestrel::root_dir()) / "var" / "kestrel-modules";
}

std::filesystem::path resource_lock_file_handler::make_lock_file_path(const std::string& name) {
    return make_lock_files_dir_path() / name;
}

void resource_lock_file_handler::create() const {
    // An existing file is left as it is; only a missing one is created.
    if (std::filesystem::exists(path_)) return;
    const std::filesystem::path parent = path_.parent_path();
    if (!std::filesystem::exists(parent)) {
        // Tasks started together on a fresh installation make it at once:
        // a directory there, whoever made it, is what is needed.
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec || !std::filesystem::is_directory(parent, ec)) {
            KS_LOG(KsLogLvl::Error) << "lock file parent directories creation at " << parent << " fails!";
            throw std::runtime_error("unable to prepare resources lock file parent directories");
        }
    }
    // Opening for writing creates the empty file, which is closed at the end of the scope.
    std::ofstream file(path_);
    if (!file.is_open()) {
        KS_LOG(KsLogLvl::Error) << "lock file " << path_ << " for module " << kestrel::as_quoted(module_name_)
                                << " with resource " << kestrel::as_quoted(resource_name_) << " creation fails!";
        throw std::runtime_error("unable to create lock file");
    }
}

bool resource_lock_file_handler::remove() const {
    // A default-constructed or moved-from handler has no path and nothing to remove.
    if (path_.empty()) return true;
    std::error_code ec;
    if (!std::filesystem::remove(path_, ec)) {
        // remove returns false without an error code when the file was already gone; the message
        // then names that case.
        const std::string reason = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
        KS_LOG(KsLogLvl::Error) << "unable to remove lock file " << path_ << " for module "
                                << kestrel::as_quoted(module_name_) << " with resource "
                                << kestrel::as_quoted(resource_name_) << " (" << reason << ")!";
        return false;
    }
    return true;
}

void resource_lock_file_handler::swap(resource_lock_file_handler& other) noexcept {
    module_name_.swap(other.module_name_);
    resource_name_.swap(other.resource_name_);
    path_.swap(other.path_);
}

resource_file_lock::resource_file_lock(const std::string& module_name, const std::string& resource_name)
    : resource_lock_file_handler(module_name, resource_name) {
    // Identity first, then open: if the file is replaced in between, the
    // identities differ and try_lock refuses rather than locking a dead file.
    if (!path_identity(device_, inode_)) throw std::runtime_error("unable to read the lock file status");
    lock_ = boost::interprocess::file_lock(resource_lock_file_path().c_str());
}

bool resource_file_lock::path_identity(std::uint64_t& device, std::uint64_t& inode) const {
    struct stat status {};
    if (::stat(resource_lock_file_path().c_str(), &status) != 0) return false;
    device = static_cast<std::uint64_t>(status.st_dev);
    inode = static_cast<std::uint64_t>(status.st_ino);
    return true;
}

// The members start empty and take other's contents, leaving other with empty names and path, so
// its destructor returns at once.
resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept { swap(other); }

resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept {
    // The old contents end up in moved, whose destructor releases them when this call returns.
    resource_file_lock moved(std::move(other));
    swap(moved);
    return *this;
}

resource_file_lock::~resource_file_lock() {
    try {
        // A default-constructed or moved-from lock owns nothing.
        if (module_name().empty() || resource_name().empty() || resource_lock_file_path().empty()) return;
        // The locks are per process: this succeeds while we hold it ourselves and
        // fails only when another process holds it, whose file we must keep.
        if (!try_lock()) return;
        KS_LOG(KsLogLvl::Debug) << "resource_file_lock dtor:" << " module " << kestrel::as_quoted(module_name())
                                << ", resource " << kestrel::as_quoted(resource_name()) << ", file lock path "
                                << resource_lock_file_path() << " -> try remove...";
        (void)remove();
        unlock();
    } catch (const std::exception& e) {
        try {
            // Logging may itself throw; the nested try keeps every exception inside the
            // destructor.
            KS_LOG(KsLogLvl::Error) << "file lock releasing fails (" << e.what() << ")!";
        } catch (...) {
        }
    } catch (...) {
    }
}

bool resource_file_lock::try_lock() {
    if (resource_lock_file_path().empty()) return false;
    if (!lock_.try_lock()) return false;
    std::uint64_t device = 0, inode = 0;
    // A failed stat, as after removal, also counts as a different file.
    if (path_identity(device, inode) && device == device_ && inode == inode_) return true;
    // The holder before us removed the file: whoever locks the new file owns the resource.
    lock_.unlock();
    return false;
}

void resource_file_lock::unlock() {
    if (resource_lock_file_path().empty()) return;
    lock_.unlock();
}

void resource_file_lock::swap(resource_file_lock& other) noexcept {
    resource_lock_file_handler::swap(other);
    lock_.swap(other.lock_);
    std::swap(device_, other.device_);
    std::swap(inode_, other.inode_);
}

// These constructors lock the boost file_lock directly, without try_lock's identity comparison;
// resource_ keeps the owner for mutex().
resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock)
    : lock_(lock.file_lock()), resource_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type)
    : lock_(lock.file_lock(), boost::interprocess::defer_lock), resource_(&lock) {}

// Takes over a lock already held and unlocks it when this object is destroyed.
resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock,
                                                     boost::interprocess::accept_ownership_type)
    : lock_(lock.file_lock(), boost::interprocess::accept_ownership), resource_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type)
    : lock_(lock.file_lock(), boost::interprocess::try_to_lock), resource_(&lock) {}

void resource_file_scoped_lock::swap(resource_file_scoped_lock& other) noexcept {
    lock_.swap(other.lock_);
    std::swap(resource_, other.resource_);
}

bool reassign_resource_locker(const std::string& module_name, const std::string& resource, resource_file_lock& lock) {
    try {
        // Only the last path component is used, so /opt/x/bin/mod and ./mod share the lock file of
        // "mod".
        const std::string module = std::filesystem::path(module_name).filename().string();
        // If this throws, lock has not been touched yet.
        resource_file_lock fresh(module, resource);
        lock.swap(fresh);
        // `fresh` now holds the previous lock and releases it here.
        return true;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": "
                                   << (boost::format("%1% resource locking failed (%2%)!") %
                                       kestrel::as_quoted(resource) % e.what())
                                          .str();
        return false;
    }
}

}  // namespace kestrel::module
