#include "utils/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/ks_log.h"
#include "utils/scope_exit.h"
#include "utils/shutdown.h"

namespace ks_utils_common {

namespace {

using Clock = std::chrono::steady_clock;

// kill() with a negative pid would reach a whole process group (-1: every
// process we may signal); only single positive pids are meant here.
bool process_exists(int pid, int& error) {
    if (pid <= 0) {
        error = ESRCH;
        return false;
    }
    if (::kill(pid, 0) == 0) return true;
    error = errno;
    return false;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A command killed half-way must not look like a success; report it as
    // shells do.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status / 256;
}

// Reaps `pid` if it ends before `until` (max: however long it takes); false when it still runs then or
// cannot be waited for (`error` tells which).
bool reap_before(pid_t pid, Clock::time_point until, int& status, int& error) {
    error = 0;
    // Without a deadline the signal thread's end of the group ends the wait.
    const int flags = until == Clock::time_point::max() ? 0 : WNOHANG;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, flags);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) {
            error = errno;
            return false;
        }
        if (Clock::now() >= until || kestrel::shutdown::interrupting()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads the command's output until it closes; true when `until` came first
// or a shutdown ends the wait.
bool read_until_closed(int fd, Clock::time_point until, std::size_t cap, std::string& output) {
    char buffer[4096];
    for (;;) {
        if (kestrel::shutdown::interrupting()) return true;
        // Short slices: a shutdown is noticed within one.
        int wait_ms = 200;
        if (until != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return true;
            wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
        }
        pollfd entry{fd, POLLIN, 0};
        // A signal handler (pause/resume of the archiver) may interrupt the
        // wait; stopping then would leave the command blocked on a full pipe.
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got > 0) {
            append_tail(output, std::string_view(buffer, static_cast<std::size_t>(got)), cap);
            continue;
        }
        if (got == 0 || errno != EINTR) return false;
    }
}

// The shell is not reaped before this returns, so its id (and the group's)
// cannot have been reused when the group is signalled.
int end_group(pid_t pid, int& status) {
    ::kill(-pid, SIGTERM);
    int error = 0;
    const bool gone = reap_before(pid, Clock::now() + std::chrono::seconds(1), status, error);
    ::kill(-pid, SIGKILL);  // also what was left of the group after its shell
    if (gone || error != 0) return error;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Reaps what of `group` has ended among this process's children; true once
// no process of the group is left, which unregisters it.
bool group_gone(pid_t group) {
    int status = 0;
    while (::waitpid(-group, &status, WNOHANG) > 0) {
    }
    errno = 0;
    if (::kill(-group, 0) == 0 || errno != ESRCH) return false;
    kestrel::shutdown::remove_group(group);
    return true;
}

// A killed process stuck in the kernel (a read of a device) ends when that
// call does; not waited for without bound.
constexpr std::chrono::seconds killed_group_wait{5};

void end_groups(std::vector<pid_t> groups, Clock::time_point kill_at) {
    const auto wait_until = [&groups](Clock::time_point until) {
        for (;;) {
            std::erase_if(groups, group_gone);
            if (groups.empty() || Clock::now() >= until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    wait_until(kill_at);
    for (const pid_t group : groups) ::kill(-group, SIGKILL);
    wait_until(Clock::now() + killed_group_wait);
}

}  // namespace

void end_registered_groups(Clock::time_point kill_at) {
    end_groups(kestrel::shutdown::registered_groups(), kill_at);
}

void append_tail(std::string& output, std::string_view piece, std::size_t cap) {
    if (cap == 0) {
        output.append(piece);
        return;
    }
    if (piece.size() >= cap) {
        output.assign(piece.substr(piece.size() - cap));
        return;
    }
    if (output.size() + piece.size() > cap) output.erase(0, output.size() + piece.size() - cap);
    output.append(piece);
}

pid_t start_in_own_group(const std::string& command_line, int& read_fd, int& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: other threads
        // of the parent may hold locks. The parent's signals are held for
        // its signal thread; the command gets them as usual.
        ::setpgid(0, 0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execl("/bin/sh", "sh", "-c", command_line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Set the group from both sides so that a kill right after the start
    // cannot miss it.
    ::setpgid(pid, pid);
    kestrel::shutdown::add_group(pid);
    ::close(fds[1]);
    read_fd = fds[0];
    return pid;
}

int execute_command(const std::string& command, std::string& output, const ChildBounds& bounds) {
    try {
        int fd = -1;
        int error = 0;
        const pid_t pid = start_in_own_group(command, fd, error);
        if (pid < 0) {
            std::cerr << "Couldn't start OS command: " << command << ": " << std::generic_category().message(error)
                      << std::endl;
            return 1;
        }
        const Clock::time_point until =
            bounds.deadline.count() > 0 ? Clock::now() + bounds.deadline : Clock::time_point::max();
        bool late = read_until_closed(fd, until, bounds.output_cap, output);
        ::close(fd);
        int status = 0;
        // The output may close before the shell ends (a command that closes
        // its standard output and goes on): the deadline still holds.
        if (!late && !reap_before(pid, until, status, error)) {
            if (error == 0) late = true;
        }
        if (late) error = end_group(pid, status);
        kestrel::shutdown::remove_group(pid);
        if (error != 0) {
            std::cerr << "ks_utils_common::execute_command: error: " << std::generic_category().message(error)
                      << std::endl;
            return -1;
        }
        if (late && kestrel::shutdown::interrupting()) {
            KS_LOG(KsLogLvl::Warning) << "Command ended by the shutdown: " << command;
            return 128 + SIGTERM;
        }
        if (late) {
            KS_LOG(KsLogLvl::Warning) << "Command ended after its deadline of " << bounds.deadline.count()
                                      << " seconds: " << command;
            return deadline_exit_code;
        }
        return decode_status(status);
    } catch (const std::exception& e) {
        std::cerr << "ks_utils_common::execute_command: error: " << e.what() << std::endl;
        return -1;
    }
}

bool send_signal(int pid, int signal) {
    if (pid == 0) return true;
    int error = 0;
    if (!process_exists(pid, error)) return false;
    if (::kill(pid, signal) == 0) {
        std::cout << "sent signal " << signal << " to the process: " << pid << std::endl;
        return true;
    }
    std::cout << "No permissions to send signal " << signal << " the process: " << pid << std::endl;
    return false;
}

bool synchronous_terminate(int pid) {
    if (pid == 0) return false;
    int error = 0;
    if (!process_exists(pid, error) && error == ESRCH) {
        std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
        return false;
    }
    if (::kill(pid, SIGTERM) != 0) {
        std::cerr << " Error send signal:" << ::sigdescr_np(SIGTERM)  // strsignal is not thread-safe
                  << " to process with pid:" << pid << std::endl;
        return false;
    }
    if (::kill(pid, 0) != 0) {
        if (errno == ESRCH) {
            std::cerr << "Process with pid:" << pid << " exited" << std::endl;
            return true;
        }
        const int error = errno;  // before the stream writes can change it
        std::cerr << "Error calling kill for process with pid:" << pid << ", :" << std::generic_category().message(error)
                  << std::endl;
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (::kill(pid, SIGKILL) != 0) {
        // Gone during the grace second: SIGTERM did its work.
        if (errno == ESRCH) {
            std::cerr << "Process with pid:" << pid << " exited" << std::endl;
            return true;
        }
        const int error = errno;
        std::cerr << "Error calling kill SIGKILL for process with pid:" << pid << ", :"
                  << std::generic_category().message(error) << std::endl;
        return false;
    }
    return true;
}

void kill_childs(int pid) {
    try {
        std::string output;
        const int code = execute_command("ps -eo pid -h --ppid=" + std::to_string(pid), output);
        if (code == 0) {
            std::vector<std::string> pieces;
            boost::algorithm::split(pieces, output, [](char c) { return c == '\n'; });
            for (auto& piece : pieces) {
                boost::algorithm::trim_all(piece);
                if (piece.empty()) continue;
                const int child = std::stoi(piece);
                // The listing includes processes that have finished since (the ps
                // run itself when `pid` is ours); they need no terminating.
                int error = 0;
                if (!process_exists(child, error) && error == ESRCH) continue;
                kill_childs(child);
            }
            return;
        }
        if (synchronous_terminate(pid))
            std::cout << "PID was terminated: " << pid << std::endl;
        else
            std::cout << "Error terminate PID: " << pid << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "ks_utils_common::kill_childs: error: " << e.what() << std::endl;
    }
}

GroupPipe::~GroupPipe() {
    if (output_) std::fclose(output_);
    if (pid_ <= 0) return;
    int status = 0;
    (void)end_group(pid_, status);
    kestrel::shutdown::remove_group(pid_);
}

bool GroupPipe::start(const std::string& command_line, int& error) {
    int fd = -1;
    const pid_t pid = start_in_own_group(command_line, fd, error);
    if (pid < 0) return false;
    pid_ = pid;  // owned from here on, also when fdopen fails
    output_ = ::fdopen(fd, "r");
    if (output_) return true;
    error = errno;
    ::close(fd);
    return false;
}

void GroupPipe::end() {
    if (output_) {
        std::fclose(output_);
        output_ = nullptr;
    }
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // Unregistered once gone; one stuck in the kernel stays for the
    // shutdown's own end.
    end_groups({pid_}, Clock::now() + std::chrono::seconds(1));
    pid_ = -1;
}

int GroupPipe::wait() {
    if (output_) {
        std::fclose(output_);
        output_ = nullptr;
    }
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    // Reaped or not ours to wait for (any more): its id may be reused, never signal it.
    const kestrel::ScopeExit forget([pid] { kestrel::shutdown::remove_group(pid); });
    while (::waitpid(pid, &status, 0) != pid) {
        if (errno == EINTR) continue;
        return -1;
    }
    return status;
}

}  // namespace ks_utils_common
