#include "framework/signal_handler.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "logging/ks_log.h"
#include "utils/process.h"

KsSignalHooks* KsModuleSignalHandler::module_ptr_ = nullptr;

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

std::atomic<bool> shutting_down{false};

}  // namespace

KsModuleSignalHandler::KsModuleSignalHandler(KsSignalHooks hooks) : hooks_(std::move(hooks)) {
    module_ptr_ = &hooks_;
    // signal() fails only for an invalid signal number.
    (void)std::signal(SIGINT, shutdown_handler);
    (void)std::signal(SIGTERM, shutdown_handler);
    (void)std::signal(SIGSEGV, shutdown_handler);
    (void)std::signal(SIGTSTP, pause_handler);
    (void)std::signal(SIGCONT, continue_handler);
    (void)std::signal(SIGPIPE, sigpipe_handler);
}

KsModuleSignalHandler::~KsModuleSignalHandler() {
    for (const int signal : handled_signals) (void)std::signal(signal, SIG_DFL);
    if (module_ptr_ == &hooks_) module_ptr_ = nullptr;
}

std::unique_ptr<KsModuleSignalHandler> KsModuleSignalHandler::init(KsSignalHooks hooks) {
    return std::make_unique<KsModuleSignalHandler>(std::move(hooks));
}

void KsModuleSignalHandler::shutdown_handler(int signal) {
    if (signal != SIGSEGV && signal != SIGTERM && signal != SIGINT) return;
    if (shutting_down.exchange(true)) {
        // Another shutdown is already cleaning up; let it finish. A fault inside
        // that clean-up cannot be resumed, so it ends the process here.
        if (signal == SIGSEGV) _exit(terminated_exit_code);
        return;
    }
    kestrel::module::terminate_child_processes();
    if (module_ptr_ != nullptr && module_ptr_->handle_shutdown_signal) module_ptr_->handle_shutdown_signal();
    KS_LOG(KsLogLvl::Info) << "Module was terminated. PID: " << getpid() << std::endl;
    // _exit, not exit: the main thread was interrupted at an arbitrary point, so
    // running static destructors and atexit handlers now could deadlock.
    std::cout.flush();
    std::cerr.flush();
    _exit(terminated_exit_code);
}

void KsModuleSignalHandler::pause_handler(int signal) {
    if (signal != SIGTSTP || module_ptr_ == nullptr) return;
    if (module_ptr_->send_signal_to_ksfd) (void)module_ptr_->send_signal_to_ksfd(SIGTSTP);
    if (module_ptr_->set_to_pause) module_ptr_->set_to_pause();
}

void KsModuleSignalHandler::continue_handler(int signal) {
    if (signal != SIGCONT || module_ptr_ == nullptr) return;
    if (module_ptr_->continue_working) module_ptr_->continue_working();
    if (module_ptr_->send_signal_to_ksfd) (void)module_ptr_->send_signal_to_ksfd(SIGCONT);
}

void KsModuleSignalHandler::sigpipe_handler(int) {}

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
