/*
 * Writes restored images onto the block devices of volumes by running dd, or qemu-img when a root
 * disk's format is given, as a child in its own process group whose output is read for progress.
 * copy_image reads that output byte by byte, turns each progress line into a byte count in the
 * shared done counter, and keeps only the last output_cap bytes for an error message. copy_images
 * shares a CopyBoard between worker threads and the calling thread. Each worker takes the next
 * copy index under the board's lock. The calling thread waits on the board's condition variable,
 * logs finished copies, and on each interval's timeout logs the progress of running ones. After a
 * failure no new copy is handed out, but copies already running go on to their end.
 */
#include "openstack_module/image_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "logging/ks_log.h"
#include "openstack_module/disk_image_format.h"
#include "openstack_module/restore_volumes.h"
#include "utils/process.h"
#include "utils/quoting.h"
#include "utils/shutdown.h"

namespace kestrel::openstack {

namespace {

// Kept of dd's output for a failure's message: its last lines.
constexpr std::size_t output_cap = 4U << 10;

// The bytes a dd progress or summary line reports: "268435456 bytes (268 MB,
// 256 MiB) copied, 2 s, 134 MB/s"; nothing for other lines.
std::optional<std::uint64_t> bytes_copied(std::string_view line) {
    // The line must begin with at least one digit, followed at once by " bytes", and must contain
    // "copied". The example line has digits_end 9 and yields 268435456; "524288+0 records in"
    // stops at '+' and yields nothing, and so do an empty line and "dd: error writing".
    const auto digits_end = line.find_first_not_of("0123456789");
    if (digits_end == 0 || digits_end == std::string_view::npos || line.substr(digits_end).rfind(" bytes", 0) != 0 ||
        line.find("copied") == std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    // from_chars fails with an out-of-range error for a count past the 64-bit range, which gives
    // nothing rather than a wrapped number.
    const auto [end, ec] = std::from_chars(line.data(), line.data() + digits_end, value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// Decimal megabytes (10^6 bytes) per second, with 0.0 for zero elapsed time instead of a division
// by zero; 268435456 bytes in 2 s give 134.2 after one_decimal.
double megabytes_per_second(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

std::string one_decimal(double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << value;
    return text.str();
}

// Opens the device only to fsync it; errno is saved before close, so the message names the cause
// of the failing open or fsync.
bool flush_device(const std::string& device, std::string& error) {
    const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
    const int saved = errno;
    if (fd >= 0) (void)::close(fd);
    if (!flushed) error = "unable to flush " + kestrel::as_quoted_single(device) + ": " + std::strerror(saved);
    return flushed;
}

}  // namespace

bool copy_image(const std::string& image, const std::string& device, unsigned block_size_mb,
                std::atomic<std::uint64_t>& done, std::string& error, const std::string& disk_format) {
    // Checked before any child starts, so no copy begins once a shutdown is under way.
    if (kestrel::shutdown::interrupting()) {
        error = "interrupted by a shutdown";
        return false;
    }
    // LC_ALL=C: the progress lines are read, in dd's own words.
    const bool convert = !disk_format.empty();
    const std::string command =
        "LC_ALL=C " + (convert ? convert_to_device_command(image, disk_format, device)
                               : restore_copy_command(image, device, block_size_mb) + " status=progress");
    // Names the program in messages. The qemu-img command gets no status=progress, so it yields no
    // progress lines and done moves only after it ends.
    const std::string tool = convert ? "qemu-img" : "dd";
    ks_utils_common::GroupPipe dd;
    int start_error = 0;
    // start_error receives the errno of a start that failed.
    if (!dd.start(command, start_error)) {
        error = "unable to start " + tool + ": " + std::strerror(start_error);
        return false;
    }
    // A shutdown recorded before the group was known to it: end dd here.
    if (kestrel::shutdown::interrupting()) {
        error = "interrupted by a shutdown";
        return false;  // the pipe's destructor ends the group
    }
    // dd ends its progress lines with a carriage return, its summary with a newline.
    std::string output;
    std::string line;
    // Reads until the child closes its output; a carriage return or a newline ends a line.
    // Characters past output_cap within one line are dropped, so a line that never ends cannot
    // grow without bound.
    for (int c = 0; (c = std::fgetc(dd.output())) != EOF;) {
        if (c != '\r' && c != '\n') {
            if (line.size() < output_cap) line += static_cast<char>(c);
            continue;
        }
        // done only grows: a line that reports fewer bytes than already recorded leaves it
        // unchanged. It is atomic, so the reporting thread reads it without the board's lock.
        if (const auto bytes = bytes_copied(line); bytes && *bytes > done) done = *bytes;
        // Empty lines, such as the one between a '\r' and a following '\n', are not kept.
        if (!line.empty()) ks_utils_common::append_tail(output, line + "\n", output_cap);
        line.clear();
    }
    // A last piece without a line end is kept too.
    ks_utils_common::append_tail(output, line, output_cap);
    const int status = dd.wait();
    // A wait result of -1 counts as a failure; only a normal exit with status 0 succeeds.
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        if (!convert) return true;
        // qemu-img leaves the data in the page cache: it must be on the
        // volume before the volume is detached.
        if (!flush_device(device, error)) return false;
        struct stat written {};
        // After a conversion, done is set to the size of the image file (the input's size, not the
        // raw bytes written); a failing stat leaves done unchanged.
        if (::stat(image.c_str(), &written) == 0) done = static_cast<std::uint64_t>(written.st_size);
        return true;
    }
    // With a shutdown requested, the child's end is put down to it whatever its status, and its
    // output is left out of the message.
    if (kestrel::shutdown::requested()) {
        error = tool + " was ended by a shutdown";
    } else {
        error = tool + " " + (status != -1 && WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status))
                                                            : "failed") +
                ": " + output;
    }
    return false;
}

namespace {

// What the copy threads share with the one that reports.
struct CopyBoard {
    // One entry per copy, at the copy's index. Only the copy's thread writes done, without the
    // lock; reported is touched only by the reporting thread, under the lock.
    struct Entry {
        std::atomic<std::uint64_t> done{0};
        std::uint64_t size = 0;
        std::chrono::steady_clock::time_point started{};
        std::chrono::steady_clock::time_point ended{};
        // waiting until a worker takes the copy, running until copy_image returns, then succeeded
        // or failed.
        enum class State { waiting, running, succeeded, failed } state = State::waiting;
        bool reported = false;
        std::string error;
    };
    explicit CopyBoard(std::size_t count) : entries(count) {}

    std::mutex lock;  // guards the states, times and errors
    std::condition_variable changed;
    std::vector<Entry> entries;
    // next is the index of the next copy to hand out; any_failed stops the handing out.
    std::size_t next = 0;
    bool any_failed = false;
};

void run_copies(CopyBoard& board, const std::vector<ImageCopy>& copies, unsigned block_size_mb) {
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> guard(board.lock);
            // A worker ends when a copy has failed or none is left; copies running on other
            // threads go on.
            if (board.any_failed || board.next == copies.size()) return;
            index = board.next++;
            board.entries[index].state = CopyBoard::Entry::State::running;
            board.entries[index].started = std::chrono::steady_clock::now();
        }
        // The entry is used outside the lock: entries is never resized, so the reference stays
        // valid, and only this thread writes its done.
        auto& entry = board.entries[index];
        std::string error;
        bool ok = false;
        // An exception from copy_image becomes a failed entry with its message, so the thread does
        // not end with it and any_failed is still set.
        try {
            ok = copy_image(copies[index].image, copies[index].device, block_size_mb, entry.done, error,
                            copies[index].disk_format);
        } catch (const std::exception& e) {
            error = std::string("exception: ") + e.what();
        }
        {
            std::lock_guard<std::mutex> guard(board.lock);
            entry.ended = std::chrono::steady_clock::now();
            entry.state = ok ? CopyBoard::Entry::State::succeeded : CopyBoard::Entry::State::failed;
            entry.error = error;
            if (!ok) board.any_failed = true;
        }
        // Notified after the lock is released; it wakes the reporting thread so a finished copy is
        // logged at once rather than at the next interval.
        board.changed.notify_all();
    }
}

// Logs what finished since the last call; true while a copy still runs or waits.
bool report_finished(const std::string& signature, CopyBoard& board, const std::vector<ImageCopy>& copies) {
    bool open = false;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        auto& entry = board.entries[i];
        using State = CopyBoard::Entry::State;
        if (entry.state == State::waiting || entry.state == State::running) {
            // A waiting copy keeps the loop going only while nothing has failed, since after a
            // failure no worker takes it; a running copy keeps it going in every case. With one
            // copy failed, one running and one waiting, this returns true until the running copy
            // ends, and the waiting copy is never logged.
            open = open || entry.state == State::running || !board.any_failed;
            continue;
        }
        // Each finished copy is logged once, across the calls in the loop and the last call.
        if (entry.reported) continue;
        entry.reported = true;
        // The atomic is read once, so the byte count and the rate agree.
        const std::uint64_t bytes = entry.done;
        if (entry.state == State::succeeded) {
            KS_LOG(KsLogLvl::Info) << "Volume " << kestrel::as_quoted_single(copies[i].volume_id) << " written: "
                                   << bytes << " bytes in "
                                   << one_decimal(std::chrono::duration<double>(entry.ended - entry.started).count())
                                   << " s, " << one_decimal(megabytes_per_second(bytes, entry.ended - entry.started))
                                   << " MB/s" << std::endl;
        } else {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to copy archive to block device "
                                    << kestrel::as_quoted_single(copies[i].device) << " of volume "
                                    << kestrel::as_quoted_single(copies[i].volume_id) << ": " << entry.error;
        }
    }
    return open;
}

// Called with the board's lock held. entry.size is the image file's size, taken before the copies
// began, or 0 when that stat failed.
void report_progress(CopyBoard& board, const std::vector<ImageCopy>& copies) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const auto& entry = board.entries[i];
        if (entry.state != CopyBoard::Entry::State::running) continue;
        const std::uint64_t bytes = entry.done;
        KS_LOG(KsLogLvl::Info) << "Copying to volume " << kestrel::as_quoted_single(copies[i].volume_id) << ": "
                               << bytes << " of " << entry.size << " bytes done, "
                               << one_decimal(megabytes_per_second(bytes, now - entry.started)) << " MB/s"
                               << std::endl;
    }
}

}  // namespace

bool copy_images(const std::string& signature, const std::vector<ImageCopy>& copies, unsigned parallelism,
                 unsigned block_size_mb, std::chrono::milliseconds progress_interval) {
    // No copies: nothing to start, and the result is success.
    if (copies.empty()) return true;
    CopyBoard board(copies.size());
    for (std::size_t i = 0; i < copies.size(); ++i) {
        struct stat status {};
        // Sizes are read before any thread starts, so nothing writes the entries concurrently
        // here.
        if (::stat(copies[i].image.c_str(), &status) == 0) board.entries[i].size = static_cast<std::uint64_t>(status.st_size);
    }
    // 5 copies with parallelism 2 give 2 workers; with 0 or 8 they give 5.
    const std::size_t workers =
        parallelism == 0 ? copies.size() : std::min<std::size_t>(parallelism, copies.size());
    KS_LOG(KsLogLvl::Info) << "Copying " << copies.size() << " image(s), " << workers << " at a time ..." << std::endl;
    std::vector<std::thread> threads;
    {
        // Threads already started are joined before any exception leaves.
        struct Joiner {
            std::vector<std::thread>& threads;
            ~Joiner() {
                for (auto& thread : threads)
                    if (thread.joinable()) thread.join();
            }
        } joiner{threads};
        // Should creating a thread throw, the Joiner joins the threads already made. The lock is
        // not held yet, so they can run to their end.
        for (std::size_t i = 0; i < workers; ++i)
            threads.emplace_back(run_copies, std::ref(board), std::cref(copies), block_size_mb);
        auto next_report = std::chrono::steady_clock::now() + progress_interval;
        // The lock is held while reporting and released during each wait, which is when the
        // workers change the board.
        std::unique_lock<std::mutex> guard(board.lock);
        while (report_finished(signature, board, copies)) {
            // A wake-up before the deadline only loops back to log finished copies. A timeout logs
            // progress and moves the deadline one interval past the last deadline, not past now,
            // so the progress lines keep a steady pace.
            if (board.changed.wait_until(guard, next_report) == std::cv_status::timeout) {
                report_progress(board, copies);
                next_report += progress_interval;
            }
        }
    }
    // After the join, a last pass under the lock logs any finished copy not yet logged; the loop's
    // guard went out of scope, so the lock is taken again.
    std::lock_guard<std::mutex> guard(board.lock);
    (void)report_finished(signature, board, copies);
    // One failed copy makes the whole call fail, even though other copies may have succeeded.
    return !board.any_failed;
}

}  // namespace kestrel::openstack
