#include "framework/signal_handler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "logging/ks_log.h"
#include "utils/process.h"
#include "utils/shutdown.h"

namespace shutdown = kestrel::shutdown;

namespace {

std::atomic<KsModuleSignalHandler*> active{nullptr};

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGTSTP, SIGCONT};

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : handled_signals) sigaddset(&set, signal);
    return set;
}

// A fault leaves the process in an unknown state: nothing but ending the
// children (kill is async-signal-safe, the group list is lock-free), then
// the fault takes its usual course.
void fault_handler(int signal) {
    shutdown::signal_groups(SIGKILL);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Pause and continue reach the archiver as they did its single process,
// with the same line on standard output.
void forward_to_archiver(int signal) {
    const pid_t group = shutdown::archiver_group();
    if (group <= 0) return;
    const pid_t archiver = shutdown::archiver_pid();
    if (::kill(-group, signal) == 0)
        std::cout << "sent signal " << signal << " to the process: " << (archiver > 0 ? archiver : group)
                  << std::endl;
}

}  // namespace

void KsModuleSignalHandler::block_handled_signals() {
    const sigset_t set = handled_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

KsModuleSignalHandler::KsModuleSignalHandler(KsSignalHooks hooks) : hooks_(std::move(hooks)) {
    block_handled_signals();
    const sigset_t set = handled_set();
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    // Orphans of a killed child group come to this process, so that the
    // shutdown can reap every member before the devices they read go away.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    (void)std::signal(SIGPIPE, sigpipe_handler);
    (void)std::signal(SIGSEGV, fault_handler);
    (void)std::signal(SIGABRT, fault_handler);
    shutdown::set_main_thread();
    shutdown::set_handler([this] { clean_up_and_exit(); });
    active = this;
    shutdown::set_signal_taker(&take_thread_signals);
    thread_ = std::thread([this] { receive(); });
}

KsModuleSignalHandler::~KsModuleSignalHandler() {
    shutdown::set_signal_taker(nullptr);
    shutdown::set_handler({});
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    ::close(signal_fd_);
    ::close(stop_fd_);
    for (const int signal : {SIGPIPE, SIGSEGV, SIGABRT}) (void)std::signal(signal, SIG_DFL);
    KsModuleSignalHandler* self = this;
    active.compare_exchange_strong(self, nullptr);
}

std::unique_ptr<KsModuleSignalHandler> KsModuleSignalHandler::init(KsSignalHooks hooks) {
    return std::make_unique<KsModuleSignalHandler>(std::move(hooks));
}

void KsModuleSignalHandler::sigpipe_handler(int) {}

void KsModuleSignalHandler::receive() {
    bool early_end_checked = false;
    for (;;) {
        pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // After a shutdown the thread also watches the main thread: one that
        // holds nothing to undo is not waited for long, one whose clean-up
        // overruns its limit not beyond the grace.
        int wait_ms = -1;
        const auto early_end_at = shutdown::requested_at() + safe_point_grace;
        const auto overdue_at = shutdown::requested_at() + shutdown::limit() + overdue_grace;
        if (shutdown::requested()) {
            const auto next = early_end_checked ? overdue_at : std::min(early_end_at, overdue_at);
            wait_ms = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(next - shutdown::Clock::now()).count()));
        }
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0 && errno != EINTR) return;
        if (ready == 0) {
            if (shutdown::Clock::now() >= overdue_at) end_without_clean_up(true);
            early_end_checked = true;
            if (!shutdown::cleaning_up() && shutdown::end_early()) end_without_clean_up(false);
            continue;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        if (::read(signal_fd_, &info, sizeof(info)) != sizeof(info)) continue;
        on_signal(static_cast<int>(info.ssi_signo));
    }
}

void KsModuleSignalHandler::end_without_clean_up(bool overdue) {
    // The children had their SIGTERM with the request.
    ks_utils_common::end_registered_groups(shutdown::Clock::now());
    if (overdue)
        KS_LOG(KsLogLvl::Error) << "The clean-up after signal " << shutdown::signal_number() << " did not end within "
                                << shutdown::limit().count() + overdue_grace.count()
                                << " seconds; objects it made may be left in the cloud";
    else
        KS_LOG(KsLogLvl::Info) << "Signal " << shutdown::signal_number()
                               << ": the task holds nothing to remove; the module ends without waiting for a safe point"
                               << std::endl;
    KS_LOG(KsLogLvl::Info) << "Module was terminated. PID: " << ::getpid() << std::endl;
    std::cout.flush();
    std::cerr.flush();
    ::_exit(terminated_exit_code);
}

void KsModuleSignalHandler::take_thread_signals() {
    const sigset_t set = handled_set();
    const timespec now{0, 0};
    for (;;) {
        const int signal = ::sigtimedwait(&set, nullptr, &now);
        if (signal <= 0) return;
        if (auto* handler = active.load()) handler->on_signal(signal);
    }
}

void KsModuleSignalHandler::on_signal(int signal) {
    switch (signal) {
        case SIGINT:
        case SIGTERM:
            if (shutdown::requested()) {
                KS_LOG(KsLogLvl::Warning) << "Signal " << signal
                                          << " received again: the clean-up already runs and goes on";
                return;
            }
            // Recorded before the children end, so that a main thread that
            // sees its command end also sees why; the clean-up ends the
            // groups again before the process goes.
            if (shutdown::request(signal))
                KS_LOG(KsLogLvl::Info) << "Signal " << signal << " received: the module stops at its next safe point"
                                       << std::endl;
            // The line the agent knows from the children ended after a signal.
            shutdown::signal_groups(SIGTERM, [](pid_t group) {
                std::cout << "PID was terminated: " << group << std::endl;
            });
            return;
        case SIGTSTP:
            forward_to_archiver(SIGTSTP);
            KS_LOG(KsLogLvl::Info) << "Module pid: " << ::getpid() << " put on pause" << std::endl;
            shutdown::set_paused(true);
            return;
        case SIGCONT:
            KS_LOG(KsLogLvl::Info) << "Module pid: " << ::getpid() << " continue working" << std::endl;
            shutdown::set_paused(false);
            forward_to_archiver(SIGCONT);
            return;
        default:
            return;
    }
}

void KsModuleSignalHandler::clean_up_and_exit() {
    shutdown::begin_clean_up();
    KS_LOG(KsLogLvl::Info) << "Cleaning up after signal " << shutdown::signal_number() << ", for at most "
                           << shutdown::limit().count() << " seconds" << std::endl;
    // No child may still read a device the clean-up detaches.
    ks_utils_common::end_registered_groups(shutdown::requested_at() + child_grace);
    try {
        if (hooks_.handle_shutdown_signal) hooks_.handle_shutdown_signal();
        if (shutdown::deadline_passed() && hooks_.objects_left) {
            KS_LOG(KsLogLvl::Error) << "The clean-up's time ran out; left in the cloud:";
            for (const auto& object : hooks_.objects_left()) KS_LOG(KsLogLvl::Error) << "Left behind: " << object;
        }
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << "Clean-up after a signal: " << e.what();
    }
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(shutdown::Clock::now() -
                                                                             shutdown::requested_at());
    KS_LOG(KsLogLvl::Info) << "Signal to exit: " << taken.count() << " ms";
    KS_LOG(KsLogLvl::Info) << "Module was terminated. PID: " << ::getpid() << std::endl;
    // Nothing the clean-up started outlives it.
    shutdown::signal_groups(SIGTERM);
    std::cout.flush();
    std::cerr.flush();
    // _exit: the stack below the safe point is not unwound, and the signal
    // thread may still run.
    ::_exit(terminated_exit_code);
}

namespace kestrel::module {

std::vector<int> child_pids(int pid) {
    std::vector<int> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        int parent = 0;
        if (rest >> state >> parent && parent == pid) children.push_back(std::stoi(name));
    }
    return children;
}

void terminate_child_processes() {
    // kill_childs(getpid()) would terminate this very process when it has no
    // children; start from the children instead.
    for (const int child : child_pids(getpid())) ks_utils_common::kill_childs(child);
}

bool send_signal_to_ksfd(int ksfd_pid, int signal) {
    if (ksfd_pid == 0) return false;
    return ks_utils_common::send_signal(ksfd_pid, signal);
}

void set_to_pause(std::atomic<bool>& paused) {
    KS_LOG(KsLogLvl::Info) << "Module pid: " << getpid() << " put on pause" << std::endl;
    paused = true;
    // SIGCONT arrives inside this loop and clears the flag; sleep() returns early then.
    // glibc's sleep is nanosleep, safe beside the script worker thread.
    while (paused) sleep(1);  // NOLINT(concurrency-mt-unsafe)
}

void continue_working(std::atomic<bool>& paused) {
    KS_LOG(KsLogLvl::Info) << "Module pid: " << getpid() << " continue working" << std::endl;
    paused = false;
}

void handle_shutdown_signal(int operation, const std::function<bool()>& release_resource_after_backup,
                            const std::string& tmp_operation_directory,
                            const std::function<void()>& remove_reference_snapshot_directory) {
    // Operation numbers of the command line.
    constexpr int Backup = 9, BackupList = 10, Restore = 11, CreateReplica = 12, CreateReplicaList = 13,
                  ApplyReplica = 14;
    switch (operation) {
        case Backup:
        case BackupList:
        case CreateReplica:
        case CreateReplicaList:
            if (release_resource_after_backup) (void)release_resource_after_backup();
            break;
        case Restore: {
            KS_LOG(KsLogLvl::Info) << "Remove temporary operation directory: " << tmp_operation_directory << std::endl;
            std::error_code ec;
            if (!tmp_operation_directory.empty()) std::filesystem::remove_all(tmp_operation_directory, ec);
            if (ec) {
                KS_LOG(KsLogLvl::Error) << "Can't remove temporary operation directory: " << tmp_operation_directory
                                        << ": " << ec.message();
            }
            break;
        }
        case ApplyReplica:
            if (remove_reference_snapshot_directory) remove_reference_snapshot_directory();
            break;
        default:
            break;
    }
}

}  // namespace kestrel::module
