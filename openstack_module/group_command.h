#pragma once
// A shell command line run in a process group of its own, so that a command
// that outlives its limit can be ended together with everything it started.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace kestrel::module {

/// Runs "/bin/sh -c <command line>" with standard input from /dev/null and
/// standard output and error joined into one pipe, read by a worker thread
/// that keeps the last `output_cap` bytes. popen gives neither the pid nor a
/// group of its own, hence this class.
class GroupCommand {
public:
    /// Starts the command; throws std::system_error when it cannot.
    explicit GroupCommand(const std::string& command_line, std::size_t output_cap = 64U << 10);
    /// Ends the group when the command still runs, then joins the worker.
    ~GroupCommand();
    GroupCommand(const GroupCommand&) = delete;
    GroupCommand& operator=(const GroupCommand&) = delete;

    /// Waits at most `limit` for the command to end and its output to close;
    /// true when it has.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds limit);
    /// Exit code as execute_command gives it (128 + signal for a signalled
    /// shell); meaningful once wait_for returned true.
    [[nodiscard]] int exit_status() const;
    /// Output read so far.
    [[nodiscard]] std::string output() const;
    /// SIGTERM to the whole group, one second's grace, then SIGKILL; returns
    /// once the worker has stopped.
    void terminate();
    /// Process id of the shell, which is also the id of its group.
    [[nodiscard]] pid_t process_group() const { return pid_; }

private:
    void read_until_closed(int fd);

    std::size_t output_cap_;
    pid_t pid_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    int status_ = -1;
    std::string output_;
    std::atomic<bool> abandon_{false};
    std::thread worker_;
};

}  // namespace kestrel::module
