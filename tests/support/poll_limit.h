#pragma once
// A lower limit for every wait, for the life of the object: a test proves a
// wait's time-out in a few polls instead of three hundred.
#include "utils/poll_wait.h"

namespace kestrel_test {

class ScopedPollLimit {
public:
    explicit ScopedPollLimit(int attempts) : previous_(kestrel::PollWait::set_attempt_limit(attempts)) {}
    ~ScopedPollLimit() { kestrel::PollWait::set_attempt_limit(previous_); }
    ScopedPollLimit(const ScopedPollLimit&) = delete;
    ScopedPollLimit& operator=(const ScopedPollLimit&) = delete;

private:
    int previous_;
};

}  // namespace kestrel_test
