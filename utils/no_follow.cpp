/*
 * Creates files and directories without following a symbolic link at the last path component.
 * Writing opens with O_NOFOLLOW and reports ELOOP as a refused link. Directory creation relies on
 * mkdir and then lstat to tell an existing directory from a link or another file. Errors come back
 * as text naming the action, the path and the errno message.
 */
#include "utils/no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ks_utils_common {

namespace {

std::string refused_link(const std::string& path) {
    return "refusing to write through the symbolic link " + path;
}

std::string failure(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::generic_category().message(error);
}

}  // namespace

bool is_symbolic_link(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool write_file_no_follow(const std::string& path, std::string_view content, bool append, std::string& error) {
    // Without O_EXCL an existing regular file is reused: truncated, or appended to. The 0600 mode
    // applies only when the file is created. O_CLOEXEC keeps the descriptor out of started
    // commands.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        // Opening with O_NOFOLLOW fails with ELOOP when the last component is a symbolic link.
        error = errno == ELOOP ? refused_link(path) : failure("can't open", path, errno);
        return false;
    }
    // A write may take less than asked, so the loop goes on from where it stopped and retries on
    // EINTR. For example, 10000 bytes with a first write of 4096 leave 5904 for the next call.
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = failure("can't write", path, errno);
            ::close(fd);
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    // A failing close counts as a failed write.
    if (::close(fd) != 0) {
        error = failure("can't write", path, errno);
        return false;
    }
    return true;
}

bool make_directory_no_follow(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    const int made_error = errno;
    struct stat status {};
    // mkdir never follows a link at the last component; lstat tells what
    // was there instead.
    if (made_error == EEXIST && ::lstat(path.c_str(), &status) == 0) {
        // An existing real directory counts as success; its owner and mode are not checked.
        if (S_ISDIR(status.st_mode)) return true;
        // ENOTDIR only supplies the message text for an entry that is neither a directory nor a
        // link.
        error = S_ISLNK(status.st_mode) ? refused_link(path) : failure("can't create directory", path, ENOTDIR);
        return false;
    }
    // This also covers EEXIST when the following lstat fails.
    error = failure("can't create directory", path, made_error);
    return false;
}

}  // namespace ks_utils_common
