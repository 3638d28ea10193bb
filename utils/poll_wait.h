#pragma once
// The one waiting loop for cloud objects: poll once per second, at most 300
// times. Unit tests replace the sleep and may lower the limit; production
// code never does. A shutdown (utils/shutdown.h) wakes a wait at once and
// ends it unfinished.
#include <chrono>
#include <cstddef>
#include <functional>

namespace kestrel {

class PollWait {
public:
    static constexpr int default_attempts = 300;
    static constexpr std::chrono::seconds default_interval{1};

    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    /// Sleeps for `interval` (the installed sleeper, by default the thread's sleep).
    static void sleep(std::chrono::milliseconds interval = default_interval);
    /// Replaces the sleeper; returns the previous one. For unit tests.
    static Sleeper set_sleeper(Sleeper sleeper);

    /// The polls a wait makes when its caller names no number:
    /// default_attempts unless a test set another. Time-out messages name it.
    [[nodiscard]] static int attempt_limit();
    /// Sets attempt_limit(); returns the previous one. For unit tests, which
    /// prove a wait's limit in a few polls.
    static int set_attempt_limit(int attempts);

    /// Calls `done` until it returns true, sleeping one interval between calls,
    /// at most `attempts` times. True when `done` returned true. For an object
    /// that may already be where the wait wants it.
    [[nodiscard]] static bool until(const std::function<bool()>& done, int attempts = attempt_limit());

    /// What one poll of one object found.
    enum class Progress { pending, done, failed };
    /// How a wait for several objects ended.
    enum class Outcome { done, failed, timed_out };

    /// Waits for `count` objects together, so that they take the time of the
    /// slowest rather than the sum: each pass sleeps one interval, then calls
    /// `poll(i)` once for every object i not yet done, in index order. Ends
    /// when every object is done, at the first poll that fails, or after
    /// `attempts` passes. `stopped_at` receives the failed object's index, or
    /// on a time-out the first object still pending.
    [[nodiscard]] static Outcome until_each(std::size_t count, const std::function<Progress(std::size_t)>& poll,
                                            std::size_t& stopped_at, int attempts = attempt_limit());
    /// One object just asked to change, timed as until_each: one interval
    /// before every poll, at most `attempts` polls.
    [[nodiscard]] static Outcome until_one(const std::function<Progress()>& poll, int attempts = attempt_limit());
};

}  // namespace kestrel
