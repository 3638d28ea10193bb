#pragma once
// Signals from the client agent: interrupt/terminate stop the children, undo
// what the running operation set up and end the process with 17; stop and
// continue are passed on to the archiver.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// What the handlers reach in the module. Empty members are skipped.
struct KsSignalHooks {
    /// Clean-up of the interrupted operation (the module's handle_shutdown_signal).
    std::function<void()> handle_shutdown_signal;
    /// Forwards a signal to the running archiver; false when none runs.
    std::function<bool(int)> send_signal_to_ksfd;
    /// Parks the module until continue_working (the module's set_to_pause).
    std::function<void()> set_to_pause;
    /// Ends the pause (the module's continue_working).
    std::function<void()> continue_working;
};

/// Installs the handlers while it lives. One per process.
class KsModuleSignalHandler {
public:
    /// Exit code of a process ended by a shutdown signal.
    static constexpr int terminated_exit_code = 17;

    /// Points the handlers at `hooks` and installs them for SIGINT, SIGTERM,
    /// SIGSEGV, SIGTSTP, SIGCONT and SIGPIPE (in that order).
    explicit KsModuleSignalHandler(KsSignalHooks hooks);
    /// Restores the default disposition of the six signals.
    ~KsModuleSignalHandler();
    KsModuleSignalHandler(const KsModuleSignalHandler&) = delete;
    KsModuleSignalHandler& operator=(const KsModuleSignalHandler&) = delete;

    [[nodiscard]] static std::unique_ptr<KsModuleSignalHandler> init(KsSignalHooks hooks);

    /// SIGINT, SIGTERM, SIGSEGV: terminate the children, clean up, log, exit 17.
    static void shutdown_handler(int signal);
    /// SIGTSTP: stop the archiver, then pause the module until SIGCONT.
    static void pause_handler(int signal);
    /// SIGCONT: end the pause, then resume the archiver.
    static void continue_handler(int signal);
    /// SIGPIPE: ignored, so a closed pipe does not kill the process.
    static void sigpipe_handler(int signal);

    static KsSignalHooks* module_ptr_;

private:
    KsSignalHooks hooks_;
};

namespace kestrel::module {

/// Process ids whose parent is `pid` (from /proc).
[[nodiscard]] std::vector<int> child_pids(int pid);

/// Terminates the leaf processes below this process, never the process itself.
void terminate_child_processes();

/// Base module side of the pause: the archiver's pid (0: none running).
[[nodiscard]] bool send_signal_to_ksfd(int ksfd_pid, int signal);
/// Logs "put on pause", sets `paused` and sleeps until it is cleared.
void set_to_pause(std::atomic<bool>& paused);
/// Logs "continue working" and clears `paused`.
void continue_working(std::atomic<bool>& paused);

/// Base handle_shutdown_signal: by operation number, release a backup's
/// objects (backup and replica operations), remove the restore directory
/// (restore) or the reference snapshot directory (apply-replica).
void handle_shutdown_signal(int operation, const std::function<bool()>& release_resource_after_backup,
                            const std::string& tmp_operation_directory,
                            const std::function<void()>& remove_reference_snapshot_directory);

}  // namespace kestrel::module
