/*
 * Checks that a path belongs to the effective user and is writable by neither group nor others.
 * Creates a directory that must pass the same check if one already exists. Failures set error to a
 * message naming the path and the reason.
 */
#include "utils/private_path.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ks_utils_common {

bool is_private_to_user(const struct stat& status, const std::string& path, std::string& error) {
    // The owner is compared with the effective user id, not the real one.
    if (status.st_uid != ::geteuid()) {
        error = path + " is owned by user id " + std::to_string(status.st_uid) + ", not by this user (" +
                std::to_string(::geteuid()) + "): not used";
        return false;
    }
    // Only the group and other write bits fail the check; read and execute bits for them are
    // allowed.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + " is writable by other users: not used";
        return false;
    }
    return true;
}

bool make_private_directory(const std::string& path, mode_t mode, std::string& error) {
    if (::mkdir(path.c_str(), mode) == 0) return true;
    const int made_error = errno;
    struct stat status {};
    // mkdir never follows a link at the last component; lstat tells what
    // was there instead.
    if (made_error != EEXIST || ::lstat(path.c_str(), &status) != 0) {
        error = "can't create directory " + path + ": " + std::generic_category().message(made_error);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        error = path + (S_ISLNK(status.st_mode) ? " is a symbolic link" : " is not a directory");
        return false;
    }
    // Only a directory that was already there is checked. One that mkdir just made returns true
    // earlier, with `mode` less the umask.
    return is_private_to_user(status, path, error);
}

}  // namespace ks_utils_common
