#pragma once
// The one waiting loop for cloud objects: poll once per second, at most 300
// times. Unit tests replace the sleep; production code never does.
#include <chrono>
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

    /// Calls `done` until it returns true, sleeping one interval between calls,
    /// at most `attempts` times. True when `done` returned true.
    [[nodiscard]] static bool until(const std::function<bool()>& done, int attempts = default_attempts);
};

}  // namespace kestrel
