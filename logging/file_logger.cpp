#include "logging/ks_log.h"

#include <boost/regex.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace KsDestination {
namespace {

constexpr std::uint64_t operator""_KB(unsigned long long n) { return n * 1024; }
constexpr std::uint64_t operator""_MB(unsigned long long n) { return n * 1024_KB; }

// Ending of a rotated file: ".Y-M-DHh-m-s".
constexpr const char* rotated_suffix_pattern = R"(\.[0-9]+\-[0-9]+\-[0-9]+H[0-9]+\-[0-9]+\-[0-9]+)";

// The live file's name taken literally inside the pattern; unescaped, a "."
// in "x.log" would match any byte and rotation would delete files that merely
// resemble the log's rotations.
std::string regex_literal(const std::string& text) {
    static const boost::regex special(R"([.^$|()\[\]{}*+?\\])");
    return boost::regex_replace(text, special, R"(\\$&)", boost::match_default | boost::format_perl);
}

// write(2) until done; one open/write/close per line and no stream buffer,
// so a message is appended in one piece and nothing is allocated.
bool write_all(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Moves `from` to `to` unless `to` is a regular file already: tasks at
// once share the log, and a rotation made earlier in the same second holds
// their lines. EEXIST then, and the live file keeps growing until the next
// second's name is free. Anything else at `to` fails as rename(2) does.
int rename_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return EEXIST;
    // File systems without RENAME_NOREPLACE, and targets that are not files.
    if (error != EEXIST && error != EINVAL) return error;
    if (std::rename(from.c_str(), to.c_str()) != 0) return errno != 0 ? errno : 1;
    return 0;
}

}  // namespace

std::uint64_t FileLogger::max_size_ = 1_MB;
std::uint64_t FileLogger::max_rotate_ = 10;

FileLogger::FileLogger(std::string path) : path_(std::move(path)) {}

int FileLogger::write_log_impl(const std::string& text) {
    bool new_file = false;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        new_file = true;
    } else if (is_file_max_size_reached()) {
        // ENOENT: another process sharing the log rotated it first; the
        // message starts the file that follows.
        if (int rc = log_rotate(); rc != 0 && rc != ENOENT) return rc;
        new_file = true;
    }

    // The log names the cloud's objects and the task's paths: owner only,
    // whatever the umask the process was given.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    bool written = write_all(fd, text);
    ::close(fd);
    if (!written) return 1;
    return new_file ? change_file_access_mod() : 0;
}

bool FileLogger::is_file_max_size_reached() const {
    struct stat st {};
    std::uint64_t size = std::numeric_limits<std::uint64_t>::max();
    if (::stat(path_.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    return size > max_size_;
}

std::string FileLogger::rotated_name(const std::string& path, const std::tm& t) {
    return path + "." + std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) + "-" +
           std::to_string(t.tm_mday) + "H" + std::to_string(t.tm_hour) + "-" + std::to_string(t.tm_min) + "-" +
           std::to_string(t.tm_sec);
}

int FileLogger::log_rotate() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string target = rotated_name(path_, local);
    if (int rc = rename_without_replacing(path_, target); rc != 0) return rc == EEXIST ? 0 : rc;

    const std::filesystem::path live(path_);
    std::filesystem::path dir = live.parent_path();
    if (dir.empty()) dir = ".";
    auto rotated = get_files_by_mask(dir, regex_literal(live.filename().string()) + rotated_suffix_pattern);
    if (rotated.size() > max_rotate_) {
        std::uint64_t kept = 0;
        for (auto it = rotated.rbegin(); it != rotated.rend(); ++it) {
            if (kept < max_rotate_) {
                ++kept;
                continue;
            }
            std::error_code ignored;
            std::filesystem::remove(it->second, ignored);
        }
    }
    return 0;
}

int FileLogger::change_file_access_mod() { return 0; }

std::multimap<std::int64_t, std::filesystem::path> FileLogger::get_files_by_mask(const std::filesystem::path& dir,
                                                                                  const std::string& pattern) {
    std::multimap<std::int64_t, std::filesystem::path> files;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return files;
    boost::regex mask;
    try {
        mask.assign(pattern);
    } catch (const boost::regex_error&) {
        return files;
    }
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (!boost::regex_match(it->path().filename().string(), mask)) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        files.emplace(static_cast<std::int64_t>(st.st_mtime), it->path());
    }
    return files;
}

void FileLogger::set_max_size(unsigned long megabytes) {
    // Saturates: a limit too large to count in bytes means no limit, not a
    // wrapped-around small one.
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 1_MB;
    max_size_ = megabytes > limit ? std::numeric_limits<std::uint64_t>::max() : megabytes * 1_MB;
}

void FileLogger::set_max_rotate(unsigned long count) { max_rotate_ = count; }

}  // namespace KsDestination
