#pragma once
// Writing below a directory others may write to (the task's operation
// directory): a link planted where the module writes, or left from an earlier
// run, would send root's writes anywhere. These functions create the last
// component themselves and never follow a link there; missing parents are
// the caller's business.
#include <string>
#include <string_view>

namespace ks_utils_common {

/// Writes `content` to the file `path`, created with mode 0600 (less the
/// umask) or truncated, or appended to with `append`. A link at `path` is
/// refused. False with `error` set.
[[nodiscard]] bool write_file_no_follow(const std::string& path, std::string_view content, bool append,
                                        std::string& error);
/// Makes the directory `path` (mode 0700 less the umask) unless a directory is
/// there already; a link there, even one to a directory, is refused. False
/// with `error` set.
[[nodiscard]] bool make_directory_no_follow(const std::string& path, std::string& error);
/// True when `path` itself is a symbolic link.
[[nodiscard]] bool is_symbolic_link(const std::string& path);

}  // namespace ks_utils_common
