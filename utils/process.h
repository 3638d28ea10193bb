#pragma once
// Running shell commands and signalling processes.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace ks_utils_common {

/// How long a child may run and how much of its output is kept. A command
/// that hangs (a login shell that sleeps, a stuck device query) must not hold
/// the task, and a chatty one must not fill the memory.
struct ChildBounds {
    std::chrono::seconds deadline{120};  ///< zero: no deadline (the archiver's listing only)
    std::size_t output_cap = 1U << 20;   ///< bytes kept, the last ones; zero: all
};

/// Exit code of a command ended at its deadline (as timeout(1) gives it).
inline constexpr int deadline_exit_code = 124;

/// Runs `command` + " 2>&1" through /bin/sh in a process group of its own,
/// standard input from /dev/null, and appends its output to `output` (at most
/// `bounds.output_cap` bytes of it, the tail). Returns the exit code; 128 +
/// signal number for a command ended by a signal; `deadline_exit_code` when
/// the deadline passed (the group gets SIGTERM, one second's grace, then
/// SIGKILL); 1 when the shell cannot start; -1 on an exception. A shutdown
/// (utils/shutdown.h) ends the group as the deadline does; 128 + SIGTERM then.
[[nodiscard]] int execute_command(const std::string& command, std::string& output, const ChildBounds& bounds = {});
/// Appends `piece` to `output` and keeps only the last `cap` bytes (zero: all).
void append_tail(std::string& output, std::string_view piece, std::size_t cap);
/// Starts "/bin/sh -c `command_line`" as the leader of a new process group,
/// standard input from /dev/null, standard output and error into one pipe
/// whose read end (close-on-exec) goes to `read_fd`, with no signal blocked.
/// The group is registered for the end a shutdown brings; whoever reaps the
/// shell removes it. Returns the pid, or -1 with `error` set.
[[nodiscard]] pid_t start_in_own_group(const std::string& command_line, int& read_fd, int& error);
/// Sends `signal` to `pid`; true for pid 0 (nothing done); false for a missing process.
[[nodiscard]] bool send_signal(int pid, int signal);
/// SIGTERM, one second's grace, then SIGKILL.
[[nodiscard]] bool synchronous_terminate(int pid);
/// Terminates the leaves of the process tree rooted at `pid` (found with ps).
void kill_childs(int pid);
/// Ends every child process group registered for a shutdown: a group still
/// there at `kill_at` gets SIGKILL. Returns once every group is gone, its
/// ended members reaped (this process is their subreaper), or a few seconds
/// after the kill for a process stuck in the kernel.
void end_registered_groups(std::chrono::steady_clock::time_point kill_at);

/// A command started with start_in_own_group whose output is read as a
/// stream, for a child that runs as long as its work takes (the archiver).
/// Unless wait() has reaped the shell, the destructor closes the pipe, ends
/// the group (SIGTERM, one second's grace, then SIGKILL) and reaps it: an
/// exception on the way leaves neither a descriptor nor a child behind.
class GroupPipe {
public:
    GroupPipe() = default;
    ~GroupPipe();
    GroupPipe(const GroupPipe&) = delete;
    GroupPipe& operator=(const GroupPipe&) = delete;

    /// Starts "/bin/sh -c `command_line`"; false with `error` (an errno) set when it cannot.
    [[nodiscard]] bool start(const std::string& command_line, int& error);
    /// The joined standard output and error; null before a successful start.
    [[nodiscard]] std::FILE* output() const { return output_; }
    /// Process id of the shell, which is also the id of its group; -1 when none runs.
    [[nodiscard]] pid_t process_group() const { return pid_; }
    /// For a shutdown that cannot wait for the command: closes the pipe, ends
    /// the group (SIGTERM, one second's grace, then SIGKILL) and returns once
    /// it is gone, as end_registered_groups does.
    void end();
    /// Closes the pipe and waits, however long it takes, for the shell to end.
    /// Returns its wait status (as waitpid gives it), or -1 with errno set.
    [[nodiscard]] int wait();

private:
    std::FILE* output_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace ks_utils_common
