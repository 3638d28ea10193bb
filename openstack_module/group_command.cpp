/*
 * Runs a shell command line in a process group of its own, with a worker thread collecting its
 * joined output. The constructor starts the group and the worker. The worker reads until the pipe
 * closes or abandon_ is set. It then reaps the shell, removes the group from the shutdown
 * handler's list, and publishes the status under mutex_, with finished_cv_ waking wait_for.
 * terminate and the destructor both join the worker, so status_ and output_ are final once either
 * returns.
 */
#include "openstack_module/group_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "utils/process.h"
#include "utils/shutdown.h"

namespace kestrel::module {

namespace {

int decode_status(int status) {
    // A shell that exits normally gives its exit code. One killed by a signal gives 128 plus the
    // signal number, so SIGKILL (9) gives 137.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status / 256;
}

}  // namespace

GroupCommand::GroupCommand(const std::string& command_line, std::size_t output_cap) : output_cap_(output_cap) {
    int read_fd = -1;
    int error = 0;
    pid_ = ks_utils_common::start_in_own_group(command_line, read_fd, error);
    // A negative pid means the start failed, with `error` holding the errno value. No worker
    // exists yet, and the throw leaves nothing to join.
    if (pid_ < 0) throw std::system_error(error, std::generic_category(), "start of a command");
    // The worker owns read_fd and closes it once it stops reading.
    worker_ = std::thread([this, read_fd] { read_until_closed(read_fd); });
}

GroupCommand::~GroupCommand() {
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done = finished_;
    }
    // A command still running is ended first; otherwise the join would wait for it indefinitely.
    if (!done) terminate();
    if (worker_.joinable()) worker_.join();
}

void GroupCommand::read_until_closed(int fd) {
    char buffer[4096];
    // A killed command may have left a process outside its group holding the
    // pipe; after the kill the worker stops reading rather than wait for it.
    while (!abandon_) {
        kestrel::shutdown::take_thread_signals();
        pollfd entry{fd, POLLIN, 0};
        // The 100 ms poll limit means abandon_ is checked at least that often, even while the pipe
        // stays open and silent.
        const int ready = ::poll(&entry, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                ks_utils_common::append_tail(output_, std::string_view(buffer, static_cast<std::size_t>(got)),
                                             output_cap_);
                continue;
            }
            // A read of 0 means every writer has closed the pipe. Any error other than EINTR also
            // ends reading, while EINTR polls again.
            if (got == 0 || errno != EINTR) break;
        }
    }
    ::close(fd);
    int status = 0;
    // waitpid is retried while a signal interrupts it, so the status is always collected.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    kestrel::shutdown::remove_group(pid_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = decode_status(status);
        finished_ = true;
    }
    finished_cv_.notify_all();
}

bool GroupCommand::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return finished_cv_.wait_for(lock, limit, [this] { return finished_; });
}

int GroupCommand::exit_status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

std::string GroupCommand::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

void GroupCommand::terminate() {
    if (pid_ > 0) {
        // The shell is not reaped before the worker's waitpid, so its id
        // (and the group's) cannot have been reused yet.
        ::kill(-pid_, SIGTERM);
        // The group gets one second after SIGTERM. If wait_for returns true, the worker has
        // already reaped the shell.
        if (!wait_for(std::chrono::seconds(1))) {
            ::kill(-pid_, SIGKILL);
            // After SIGKILL, abandon_ makes the worker leave its loop within one poll round, even
            // if a process outside the group still holds the pipe.
            abandon_ = true;
        }
    }
    if (worker_.joinable()) worker_.join();
}

}  // namespace kestrel::module
