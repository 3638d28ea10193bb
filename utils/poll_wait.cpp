#include "utils/poll_wait.h"

#include <mutex>
#include <thread>
#include <utility>

namespace kestrel {

namespace {

std::mutex sleeper_mutex;
PollWait::Sleeper installed_sleeper;  // empty: the thread's own sleep

}  // namespace

void PollWait::sleep(std::chrono::milliseconds interval) {
    Sleeper sleeper;
    {
        std::lock_guard<std::mutex> lock(sleeper_mutex);
        sleeper = installed_sleeper;
    }
    if (sleeper)
        sleeper(interval);
    else
        std::this_thread::sleep_for(interval);
}

PollWait::Sleeper PollWait::set_sleeper(Sleeper sleeper) {
    std::lock_guard<std::mutex> lock(sleeper_mutex);
    return std::exchange(installed_sleeper, std::move(sleeper));
}

bool PollWait::until(const std::function<bool()>& done, int attempts) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (done()) return true;
        if (attempt < attempts) sleep(default_interval);
    }
    return false;
}

}  // namespace kestrel
