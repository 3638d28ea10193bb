#pragma once
// Signals from the client agent: interrupt/terminate stop the children, undo
// what the running operation set up and end the process with 17; stop and
// continue are passed on to the archiver.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/// What a shutdown reaches in the module. Empty members are skipped.
struct KsSignalHooks {
    /// Clean-up of the interrupted operation (the module's
    /// handle_shutdown_signal), run by the main thread at a safe point.
    std::function<void()> handle_shutdown_signal;
    /// What the clean-up could not remove, one entry per object; logged when
    /// the clean-up's time ran out.
    std::function<std::vector<std::string>()> objects_left;
};

/// Signals while it lives. One per process, made by the main thread before
/// any other thread exists (block_handled_signals at the start of main makes
/// that hold for threads made earlier too). SIGINT, SIGTERM, SIGTSTP and
/// SIGCONT are blocked in every thread and taken by one signal thread, which
/// only records and hands on: a shutdown is recorded (utils/shutdown.h) and
/// the child process groups get SIGTERM; a pause or continue is logged and
/// passed to the archiver's process group. The main thread runs the clean-up
/// at its next safe point: it ends the child groups (SIGKILL after
/// child_grace), then undoes what the operation made and ends the process
/// with 17. A main thread that holds nothing to undo and reaches no safe
/// point within safe_point_grace, or one whose clean-up overruns its limit,
/// is not waited for: the signal thread ends the child groups and the
/// process. No handler runs module code: SIGSEGV and SIGABRT only end the
/// child groups.
class KsModuleSignalHandler {
public:
    /// Exit code of a process ended by a shutdown signal.
    static constexpr int terminated_exit_code = 17;
    /// Grace after the clean-up's limit before the signal thread ends a
    /// process whose main thread never reached a safe point.
    static constexpr std::chrono::seconds overdue_grace{5};
    /// How long after the request a main thread that holds nothing to undo
    /// may take to reach a safe point before the signal thread ends the run.
    static constexpr std::chrono::seconds safe_point_grace{2};
    /// How long the children have after their SIGTERM before SIGKILL.
    static constexpr std::chrono::seconds child_grace{1};

    /// Blocks the handled signals in the calling thread, so that threads it
    /// makes afterwards inherit the mask.
    static void block_handled_signals();

    /// Starts the signal thread and makes the caller the main thread.
    explicit KsModuleSignalHandler(KsSignalHooks hooks);
    /// Stops the signal thread; the signals stay blocked.
    ~KsModuleSignalHandler();
    KsModuleSignalHandler(const KsModuleSignalHandler&) = delete;
    KsModuleSignalHandler& operator=(const KsModuleSignalHandler&) = delete;

    [[nodiscard]] static std::unique_ptr<KsModuleSignalHandler> init(KsSignalHooks hooks);

    /// SIGPIPE: ignored, so a closed pipe does not kill the process.
    static void sigpipe_handler(int signal);

private:
    void receive();
    void on_signal(int signal);
    static void take_thread_signals();
    [[noreturn]] void clean_up_and_exit();
    [[noreturn]] static void end_without_clean_up(bool overdue);

    KsSignalHooks hooks_;
    int signal_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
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
