#include "logging/ks_log.h"

#include <atomic>
#include <ctime>
#include <iostream>

std::ostream& ks_unicout() { return std::cout; }
std::ostream& ks_unicerr() { return std::cerr; }

namespace KsDestination {
namespace {

// Number of destination writes in progress on this thread. A signal handler
// runs on the thread it interrupted, so a non-zero count seen at the start of
// a write means the write below us on the stack holds a destination mutex and
// may hold the C library's time zone lock (localtime_r) or be half-way
// through a stdio buffer. Neither is re-entrant, so the nested message is
// dropped. Lock-free atomics are safe to touch from a signal handler.
thread_local std::atomic<unsigned> writes_in_progress{0};

class WriteInProgress {
public:
    WriteInProgress() { writes_in_progress.fetch_add(1); }
    ~WriteInProgress() { writes_in_progress.fetch_sub(1); }
    WriteInProgress(const WriteInProgress&) = delete;
    WriteInProgress& operator=(const WriteInProgress&) = delete;
};

}  // namespace

int KsLogger::write_log(const std::string& text) {
    if (writes_in_progress.load() != 0) return -1;
    // Counted before locking: a signal between the lock and the count would
    // otherwise find the mutex held and the count still zero.
    WriteInProgress busy;
    std::lock_guard<std::mutex> lock(mutex_);

    // strftime into a fixed buffer: no allocation and no locale facets.
    char stamp[64];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %X", &local) == 0)
        stamp[0] = '\0';

    std::string line;
    line.reserve(text.size() + 24);
    line.append("[").append(stamp).append("] ").append(text);
    return write_log_impl(line);
}

int StdoutLogger::write_log_impl(const std::string& text) {
    // Flushed: the client reads standard output line by line as it comes,
    // and a line must not stay in the buffer when a signal ends the process.
    ks_unicout() << text << std::flush;
    return 0;
}

int StderrLogger::write_log_impl(const std::string& text) {
    ks_unicerr() << text << std::flush;
    return 0;
}

LoggerPtr Stdout() { return std::make_unique<StdoutLogger>(); }
LoggerPtr Stderr() { return std::make_unique<StderrLogger>(); }
LoggerPtr File(const std::string& path) { return std::make_unique<FileLogger>(path); }

}  // namespace KsDestination
