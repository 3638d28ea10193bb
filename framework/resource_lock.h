#pragma once
// Per-resource lock files: two module processes of the same program never work
// on the same resource at once. Each (module, resource) pair has an empty file
// under "<root>/var/kestrel-modules" whose advisory whole-file lock is the
// mutex; the lock dies with its process.
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/interprocess/sync/lock_options.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrel::module {

/// Names the lock file of a module and resource and makes sure it exists.
class resource_lock_file_handler {
public:
    /// Characters of the digest kept in the file name.
    static constexpr std::size_t hash_substr_length = 8;

    resource_lock_file_handler() = default;
    /// Computes the path and creates the file (throws std::runtime_error when it cannot).
    resource_lock_file_handler(std::string module_name, std::string resource_name);

    [[nodiscard]] const std::string& module_name() const { return module_name_; }
    [[nodiscard]] const std::string& resource_name() const { return resource_name_; }
    [[nodiscard]] const std::filesystem::path& resource_lock_file_path() const { return path_; }

    /// "Kestrel_MOD_mutex_" + the first 8 hex digits of HMAC-SHA-256(module + resource),
    /// the digest written from its last byte; keyed with the installation's lock key.
    [[nodiscard]] static std::string make_lock_file_name(const std::string& module, const std::string& resource);
    /// The same with an explicit key.
    [[nodiscard]] static std::string make_lock_file_name(const std::string& module, const std::string& resource,
                                                         const std::string& key);
    /// "<root>/var/kestrel-modules".
    [[nodiscard]] static std::filesystem::path make_lock_files_dir_path();
    [[nodiscard]] static std::filesystem::path make_lock_file_path(const std::string& name);

    /// Creates the lock file and its directory when missing; throws std::runtime_error on failure.
    void create() const;
    /// Deletes the lock file; true for an empty path, false (with an error) when nothing was removed.
    [[nodiscard]] bool remove() const;

    void swap(resource_lock_file_handler& other) noexcept;

private:
    std::string module_name_;
    std::string resource_name_;
    std::filesystem::path path_;
};

/// The lock file with its inter-process lock. Not copyable; movable and swappable.
class resource_file_lock : public resource_lock_file_handler {
public:
    /// No names, no file, no lock.
    resource_file_lock() = default;
    /// Creates the lock file and opens its lock (library exceptions propagate).
    resource_file_lock(const std::string& module_name, const std::string& resource_name);
    /// Removes the lock file unless another process holds its lock.
    ~resource_file_lock();

    resource_file_lock(const resource_file_lock&) = delete;
    resource_file_lock& operator=(const resource_file_lock&) = delete;
    resource_file_lock(resource_file_lock&& other) noexcept;
    resource_file_lock& operator=(resource_file_lock&& other) noexcept;

    /// Non-blocking exclusive lock of the whole file; true when obtained.
    /// False as well when the path no longer names the file this object
    /// opened (a previous holder removed it), so two processes can never both
    /// hold the lock of one resource through an old and a new file.
    [[nodiscard]] bool try_lock();
    void unlock();
    void swap(resource_file_lock& other) noexcept;

    /// The underlying lock, for resource_file_scoped_lock.
    boost::interprocess::file_lock& file_lock() { return lock_; }

private:
    /// Identity of the file at the path, or false when it cannot be read.
    [[nodiscard]] bool path_identity(std::uint64_t& device, std::uint64_t& inode) const;

    boost::interprocess::file_lock lock_;
    std::uint64_t device_ = 0;  // identity of the file opened for lock_
    std::uint64_t inode_ = 0;
};

/// Holds the lock of a resource_file_lock for a scope.
class resource_file_scoped_lock {
public:
    resource_file_scoped_lock() = default;
    /// Blocks until locked.
    explicit resource_file_scoped_lock(resource_file_lock& lock);
    /// Does not lock.
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type);
    /// Takes over a lock already obtained with try_lock().
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::accept_ownership_type);
    /// Tries once; owns() tells whether it succeeded.
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type);

    resource_file_scoped_lock(resource_file_scoped_lock&&) noexcept = default;
    resource_file_scoped_lock& operator=(resource_file_scoped_lock&&) noexcept = default;

    [[nodiscard]] bool owns() const { return lock_.owns(); }
    [[nodiscard]] resource_file_lock* mutex() const { return resource_; }
    void swap(resource_file_scoped_lock& other) noexcept;

private:
    boost::interprocess::scoped_lock<boost::interprocess::file_lock> lock_;
    resource_file_lock* resource_ = nullptr;
};

/// Replaces `lock` with a lock of `resource` for the program named by
/// `module_name` (its last path component); the previous lock is released as
/// its destructor does. False, with an error, when the lock file cannot be made.
[[nodiscard]] bool reassign_resource_locker(const std::string& module_name, const std::string& resource,
                                            resource_file_lock& lock);

}  // namespace kestrel::module
