#pragma once
// A shutdown asked for by a signal, as the rest of the program sees it. The
// signal thread records the request; the main thread acts on it at safe
// points (a cloud wait, the start of a request, the end of the operation),
// where what it made is recorded and consistent, and runs the clean-up there
// with normal locks. Until the clean-up begins, waits wake, transfers abort
// and child waits return; during the clean-up they go on until its deadline.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace kestrel::shutdown {

using Clock = std::chrono::steady_clock;

/// Records a shutdown by `signal` (signal thread). Only the first request
/// counts; the result tells whether this one was the first.
bool request(int signal) noexcept;
/// Whether a shutdown was asked for.
[[nodiscard]] bool requested() noexcept;
/// The signal of the first request (0: none).
[[nodiscard]] int signal_number() noexcept;
/// When the first request arrived; set before requested() turns true.
[[nodiscard]] Clock::time_point requested_at() noexcept;
/// A descriptor that polls readable once a shutdown was asked for, so that
/// a wait on a child's output can wait on the shutdown as well.
[[nodiscard]] int request_fd() noexcept;

/// Time the clean-up has, counted from the request (default 60 s).
void set_limit(std::chrono::seconds limit) noexcept;
[[nodiscard]] std::chrono::seconds limit() noexcept;
/// The main thread starts the clean-up: until limit() after the request,
/// waits, transfers and commands of the clean-up run normally. While the
/// signal thread is ending the run itself (end_early), this waits: the
/// process either ends or the clean-up goes ahead.
void begin_clean_up() noexcept;
[[nodiscard]] bool cleaning_up() noexcept;
/// True once the clean-up's time is over.
[[nodiscard]] bool deadline_passed() noexcept;

/// What the clean-up would have to undo. With nothing held, a main thread
/// that does not reach a safe point soon after the request is not waited for.
enum class Holding : unsigned {
    cloud_objects = 1,  ///< the journal names objects of the task
    task_files = 2,     ///< a restore directory with the task's files
    frozen_guest = 4,   ///< the guest's file systems may be frozen
};
void set_holding(Holding what, bool held) noexcept;
[[nodiscard]] bool holding_anything() noexcept;
/// Signal thread: takes the end of the run from the main thread when the
/// clean-up has not begun and nothing is held; true when it did, and the
/// caller then ends the process.
[[nodiscard]] bool end_early() noexcept;

/// Whether the work in progress should give up now: a shutdown was asked
/// for and the clean-up has not begun, or the clean-up's time is over. A
/// create request (`creating`) is let finish before the clean-up, so that
/// its id is recorded.
[[nodiscard]] bool interrupting(bool creating = false) noexcept;

/// What a safe point runs when a shutdown is pending: the program's
/// clean-up, which ends the process. Installed once by the framework.
void set_handler(std::function<void()> handler);
/// A safe point of the main thread: runs the handler once when a shutdown
/// is pending and the clean-up has not begun; parks while the module is
/// paused. Elsewhere (other threads, no handler) it does nothing.
void safe_point();
/// Marks the calling thread as the one that runs safe points.
void set_main_thread() noexcept;

/// Takes the handled signals sent to the calling thread alone (tgkill):
/// blocked there, they would wait forever. Threads of our own call it in
/// their loops, the main thread at each safe point. The framework installs
/// what does the taking; without it this does nothing.
void take_thread_signals();
void set_signal_taker(void (*taker)()) noexcept;

/// Sleeps for `interval`, or less when the work should give up; the
/// signal thread wakes it at once.
void sleep_for(std::chrono::milliseconds interval);

/// Pause of the module (SIGTSTP) until SIGCONT; safe points wait it out.
void set_paused(bool paused) noexcept;
[[nodiscard]] bool paused() noexcept;

/// Process groups of running children, which the signal thread ends at a
/// shutdown. A group is registered while its leader is not yet reaped, so
/// its id cannot have been reused.
void add_group(pid_t group) noexcept;
void remove_group(pid_t group) noexcept;
/// Sends `signal` to every registered group; `signalled`, when given, is
/// called with each group that took it.
void signal_groups(int signal, void (*signalled)(pid_t) = nullptr) noexcept;
/// The registered groups, unordered.
[[nodiscard]] std::vector<pid_t> registered_groups();

/// The archiver's process group (0: none), which pause and continue reach,
/// and the archiver's own pid, which their messages name.
void set_archiver_group(pid_t group) noexcept;
[[nodiscard]] pid_t archiver_group() noexcept;
void set_archiver_pid(pid_t pid) noexcept;
[[nodiscard]] pid_t archiver_pid() noexcept;

/// Back to the state before any request: for unit tests only.
void reset_for_tests();

}  // namespace kestrel::shutdown
