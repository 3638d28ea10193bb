/*
 * Holds the shared poll-and-sleep loop. A process-wide sleeper and attempt limit, both
 * replaceable, feed sleep and the default attempts of until, until_each and until_one. Every sleep
 * first passes a shutdown safe point, and each loop stops early once a shutdown is interrupting.
 * until_one is until_each for a single object.
 */
#include "utils/poll_wait.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/shutdown.h"

namespace kestrel {

namespace {

// This guards installed_sleeper only; the attempt limit is atomic instead.
std::mutex sleeper_mutex;
PollWait::Sleeper installed_sleeper;  // empty: the thread's own sleep
std::atomic<int> installed_limit{PollWait::default_attempts};

}  // namespace

void PollWait::sleep(std::chrono::milliseconds interval) {
    // Every wait is a safe point: a pending shutdown cleans up from here.
    shutdown::safe_point();
    Sleeper sleeper;
    {
        std::lock_guard<std::mutex> lock(sleeper_mutex);
        // The copy is taken under the lock, so the sleeper runs without the lock held and a
        // concurrent set_sleeper cannot replace it mid-call.
        sleeper = installed_sleeper;
    }
    if (sleeper)
        sleeper(interval);
    else
        shutdown::sleep_for(interval);  // a shutdown wakes it at once
}

PollWait::Sleeper PollWait::set_sleeper(Sleeper sleeper) {
    std::lock_guard<std::mutex> lock(sleeper_mutex);
    return std::exchange(installed_sleeper, std::move(sleeper));
}

int PollWait::attempt_limit() { return installed_limit.load(); }

int PollWait::set_attempt_limit(int attempts) { return installed_limit.exchange(attempts); }

bool PollWait::until(const std::function<bool()>& done, int attempts) {
    // done runs before the first sleep, and no sleep follows the last attempt: 3 attempts make 3
    // calls and 2 sleeps. Zero or negative attempts, or a shutdown already under way, return false
    // with no call.
    for (int attempt = 1; attempt <= attempts && !shutdown::interrupting(); ++attempt) {
        if (done()) return true;
        if (attempt < attempts) sleep(default_interval);
    }
    return false;
}

PollWait::Outcome PollWait::until_each(std::size_t count, const std::function<Progress(std::size_t)>& poll,
                                      std::size_t& stopped_at, int attempts) {
    std::vector<bool> done(count, false);
    std::size_t left = count;
    for (int pass = 1; pass <= attempts && left > 0 && !shutdown::interrupting(); ++pass) {
        // Unlike until, a sleep comes before every pass, the first one included.
        sleep(default_interval);
        for (std::size_t i = 0; i < count; ++i) {
            if (done[i]) continue;
            switch (poll(i)) {
                case Progress::pending:
                    break;
                case Progress::done:
                    done[i] = true;
                    --left;
                    break;
                case Progress::failed:
                    // A failure ends the wait at once, even with other objects still pending.
                    stopped_at = i;
                    return Outcome::failed;
            }
        }
    }
    if (left == 0) return Outcome::done;
    // Here left is above zero, so some index is not done and the scan stops inside the vector. For
    // example, done {true, false, true} gives 1. A count of 0 has already returned done.
    for (stopped_at = 0; done[stopped_at];) ++stopped_at;
    return Outcome::timed_out;
}

PollWait::Outcome PollWait::until_one(const std::function<Progress()>& poll, int attempts) {
    std::size_t stopped_at = 0;
    // The failed index is dropped; only the outcome matters for one object.
    return until_each(1, [&](std::size_t) { return poll(); }, stopped_at, attempts);
}

}  // namespace kestrel
