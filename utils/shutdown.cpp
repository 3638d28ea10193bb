/*
 * Keeps the shutdown state in process-wide atomics, so the signal thread can record a request
 * while the main thread polls it and acts on it at safe points. request claims the request once,
 * stamps its time, makes an eventfd readable and wakes condition-variable waiters. begin_clean_up
 * and end_early compete for end_owner, so only one of the main thread's clean-up and the signal
 * thread's early end goes ahead. The clean-up deadline is the request time plus the limit, and
 * sleep_for and interrupting check it.
 */
#include "utils/shutdown.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kestrel::shutdown {

namespace {

// Separate from first_signal: it makes later requests return false, while requested() reads
// first_signal.
std::atomic<bool> request_claimed{false};
std::atomic<int> first_signal{0};
// Steady-clock tick counts since its epoch; 0 until the first request.
std::atomic<Clock::rep> request_time{0};
std::atomic<bool> clean_up_begun{false};
// Who ends the run: nobody yet, the main thread's clean-up, or the signal
// thread without it.
enum : int { end_open, end_by_clean_up, end_by_signal_thread };
// Holds one of end_open, end_by_clean_up or end_by_signal_thread; changed only by
// compare-exchange, or reset to end_open by end_early and reset_for_tests.
std::atomic<int> end_owner{end_open};
// Bitwise OR of the Holding values currently set.
std::atomic<unsigned> held{0};
// Absolute deadline in steady-clock ticks, written by begin_clean_up before clean_up_begun turns
// true.
std::atomic<Clock::rep> clean_up_deadline{0};
std::atomic<bool> module_paused{false};
std::atomic<pid_t> archiver{0};
std::atomic<pid_t> archiver_process{0};
constexpr std::chrono::seconds default_limit{60};
std::atomic<std::chrono::seconds::rep> limit_seconds{default_limit.count()};

// Fixed slots without a lock: a fault handler may read them too.
std::array<std::atomic<pid_t>, 64> groups{};

std::mutex wake_mutex;
std::condition_variable wake;

std::mutex handler_mutex;
std::function<void()> installed_handler;
thread_local bool is_main_thread = false;
// A plain function pointer, so it can be swapped atomically and called without a lock.
std::atomic<void (*)()> signal_taker{nullptr};

void notify() {
    std::lock_guard<std::mutex> lock(wake_mutex);
    wake.notify_all();
}

Clock::time_point deadline() noexcept { return Clock::time_point(Clock::duration(clean_up_deadline.load())); }

// Made before main runs any thread; never read, so it stays readable once
// written.
const int request_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

}  // namespace

bool request(int signal) noexcept {
    if (request_claimed.exchange(true)) return false;
    // The time first: whoever sees the request computes the deadline from it.
    request_time = Clock::now().time_since_epoch().count();
    // Written after request_time, so a thread that sees requested() true also reads a valid
    // request time.
    first_signal = signal;
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter, making request_fd() poll readable; the write result is
    // ignored.
    if (request_event >= 0) (void)!::write(request_event, &one, sizeof(one));
    notify();
    return true;
}

int request_fd() noexcept { return request_event; }

bool requested() noexcept { return first_signal.load() != 0; }

int signal_number() noexcept { return first_signal.load(); }

Clock::time_point requested_at() noexcept { return Clock::time_point(Clock::duration(request_time.load())); }

void set_limit(std::chrono::seconds limit) noexcept { limit_seconds = limit.count(); }

std::chrono::seconds limit() noexcept { return std::chrono::seconds(limit_seconds.load()); }

void begin_clean_up() noexcept {
    // A failed exchange leaves the current owner in `owner`; the loop then resets it to end_open
    // and retries. While the signal thread owns the end, this polls every millisecond, and a
    // repeated call breaks out at once.
    for (int owner = end_open; !end_owner.compare_exchange_strong(owner, end_by_clean_up); owner = end_open) {
        if (owner == end_by_clean_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Counted from the request, not from now: a request at t with a 60 s limit gives a deadline of
    // t+60, even when the clean-up starts at t+5.
    const Clock::time_point from = requested() ? requested_at() : Clock::now();
    clean_up_deadline = (from + limit()).time_since_epoch().count();
    // Set last, so deadline_passed and sleep_for never see a begun clean-up with a zero deadline.
    clean_up_begun = true;
}

bool cleaning_up() noexcept { return clean_up_begun.load(); }

void set_holding(Holding what, bool holding) noexcept {
    if (holding)
        held.fetch_or(static_cast<unsigned>(what));
    else
        held.fetch_and(~static_cast<unsigned>(what));
}

bool holding_anything() noexcept { return held.load() != 0; }

bool end_early() noexcept {
    int owner = end_open;
    if (!end_owner.compare_exchange_strong(owner, end_by_signal_thread)) return false;
    // Whatever the main thread holds now stays as it is until the process
    // ends: it cannot begin the clean-up, and every request waits there.
    if (!holding_anything()) return true;
    // Something is held, so ownership goes back and begin_clean_up may take it.
    end_owner = end_open;
    return false;
}

bool deadline_passed() noexcept { return clean_up_begun && Clock::now() >= deadline(); }

bool interrupting(bool creating) noexcept {
    if (!requested()) return false;
    // During the clean-up, only its expired deadline interrupts; before it, everything except a
    // create request does.
    if (clean_up_begun) return deadline_passed();
    return !creating;
}

void set_handler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(handler_mutex);
    installed_handler = std::move(handler);
}

void set_main_thread() noexcept { is_main_thread = true; }

void take_thread_signals() {
    if (auto* taker = signal_taker.load()) taker();
}

void set_signal_taker(void (*taker)()) noexcept { signal_taker = taker; }

void safe_point() {
    if (!is_main_thread) return;
    take_thread_signals();
    if (module_paused && !requested()) {
        std::unique_lock<std::mutex> lock(wake_mutex);
        // In slices: a signal sent to this thread alone is taken between them.
        while (!wake.wait_for(lock, std::chrono::milliseconds(200), [] { return !module_paused || requested(); })) {
            lock.unlock();
            take_thread_signals();
            lock.lock();
        }
    }
    if (!requested() || clean_up_begun) return;
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        // Copied under the lock and called outside it, so the handler can call set_handler without
        // deadlocking.
        handler = installed_handler;
    }
    if (handler) handler();
}

void sleep_for(std::chrono::milliseconds interval) {
    Clock::time_point until = Clock::now() + interval;
    // Never sleeps past the clean-up deadline.
    if (clean_up_begun && deadline() < until) until = deadline();
    std::unique_lock<std::mutex> lock(wake_mutex);
    wake.wait_until(lock, until, [] { return interrupting(); });
}

void set_paused(bool paused) noexcept {
    module_paused = paused;
    // Only a resume wakes the parked safe point; a pause needs no wake.
    if (!paused) notify();
}

bool paused() noexcept { return module_paused.load(); }

void add_group(pid_t group) noexcept {
    for (auto& slot : groups) {
        pid_t free = 0;
        // Takes the first free slot; with all 64 slots in use, the group is not registered.
        if (slot.compare_exchange_strong(free, group)) return;
    }
}

void remove_group(pid_t group) noexcept {
    for (auto& slot : groups) {
        pid_t expected = group;
        // Clears only the first slot holding this id.
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void signal_groups(int signal, void (*signalled)(pid_t)) noexcept {
    for (const auto& slot : groups) {
        const pid_t group = slot.load();
        // A negative pid sends to the whole group; `signalled` hears only of groups that kill
        // reached.
        if (group > 0 && ::kill(-group, signal) == 0 && signalled != nullptr) signalled(group);
    }
}

std::vector<pid_t> registered_groups() {
    std::vector<pid_t> found;
    for (const auto& slot : groups)
        if (const pid_t group = slot.load(); group > 0) found.push_back(group);
    return found;
}

void set_archiver_group(pid_t group) noexcept { archiver = group; }

pid_t archiver_group() noexcept { return archiver.load(); }

void set_archiver_pid(pid_t pid) noexcept { archiver_process = pid; }

pid_t archiver_pid() noexcept { return archiver_process.load(); }

void reset_for_tests() {
    request_claimed = false;
    first_signal = 0;
    end_owner = end_open;
    held = 0;
    std::uint64_t drained = 0;
    // Reading an eventfd resets its counter, so the descriptor stops polling readable.
    if (request_event >= 0) (void)!::read(request_event, &drained, sizeof(drained));
    request_time = 0;
    clean_up_begun = false;
    clean_up_deadline = 0;
    module_paused = false;
    archiver = 0;
    archiver_process = 0;
    limit_seconds = default_limit.count();
    for (auto& slot : groups) slot = 0;
    set_handler({});
    signal_taker = nullptr;
}

}  // namespace kestrel::shutdown
