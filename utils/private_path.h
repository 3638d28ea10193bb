#pragma once
// Files and directories the module keeps its own state in (task journals,
// cached tokens): one another user could write to, or replace, would let
// that user steer what the module deletes or which token it sends. Such a
// path is refused, never repaired.
#include <sys/stat.h>

#include <string>

namespace ks_utils_common {

/// Whether `status` (of `path`) is owned by the running user and writable by
/// neither group nor others. False with `error` naming `path` and the reason.
[[nodiscard]] bool is_private_to_user(const struct stat& status, const std::string& path, std::string& error);

/// Makes the directory `path` with `mode` unless a directory is there; one
/// that is there must be private to the user (is_private_to_user). A link
/// there is refused. False with `error` set.
[[nodiscard]] bool make_private_directory(const std::string& path, mode_t mode, std::string& error);

}  // namespace ks_utils_common
