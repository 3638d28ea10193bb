// The polling loop with its sleep replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "utils/poll_wait.h"

namespace {

class PollWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = kestrel::PollWait::set_sleeper([this](std::chrono::milliseconds d) { sleeps_.push_back(d); });
    }
    void TearDown() override { kestrel::PollWait::set_sleeper(previous_); }

    kestrel::PollWait::Sleeper previous_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace

TEST_F(PollWaitTest, StopsAsSoonAsDone) {
    int calls = 0;
    EXPECT_TRUE(kestrel::PollWait::until([&] { return ++calls == 3; }, 10));
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(sleeps_.size(), 2u);
    EXPECT_EQ(sleeps_[0], std::chrono::milliseconds(1000));
}

TEST_F(PollWaitTest, GivesUpAfterAttemptsWithoutTrailingSleep) {
    struct Case {
        int attempts;
        int calls;
        std::size_t sleeps;
    };
    for (const Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{5, 5, 4}}) {
        sleeps_.clear();
        int calls = 0;
        EXPECT_FALSE(kestrel::PollWait::until([&] { return ++calls < 0; }, c.attempts));
        EXPECT_EQ(calls, c.calls) << c.attempts;
        EXPECT_EQ(sleeps_.size(), c.sleeps) << c.attempts;
    }
    sleeps_.clear();
    int calls = 0;
    EXPECT_FALSE(kestrel::PollWait::until([&] { return ++calls < 0; }));
    EXPECT_EQ(calls, 300);
    EXPECT_EQ(sleeps_.size(), 299u);
}

TEST_F(PollWaitTest, DoneAtOnceNeverSleeps) {
    EXPECT_TRUE(kestrel::PollWait::until([] { return true; }));
    EXPECT_TRUE(sleeps_.empty());
}

// Several objects waited for together: a pass is one sleep and one poll of
// each object still pending, so the wait lasts as long as the slowest object
// and an object is never asked again once done.
TEST_F(PollWaitTest, EachObjectIsPolledUntilItIsDone) {
    using kestrel::PollWait;
    struct Case {
        const char* what;
        std::vector<int> done_at;  // the poll of each object that finds it done; 0: never
        int fails;                 // the object whose second poll fails; -1: none
        int attempts;
        PollWait::Outcome outcome;
        std::size_t sleeps;
        std::vector<int> polls;    // per object
        std::size_t stopped_at;    // when not done
    };
    const std::vector<Case> cases{
        {"slowest sets the time", {3, 1, 5, 2}, -1, 300, PollWait::Outcome::done, 5, {3, 1, 5, 2}, 0},
        {"done at the last pass", {4, 4}, -1, 4, PollWait::Outcome::done, 4, {4, 4}, 0},
        {"time-out names the first pending", {1, 0, 0}, -1, 4, PollWait::Outcome::timed_out, 4, {1, 4, 4}, 1},
        {"failure stops the pass", {5, 5, 5}, 1, 300, PollWait::Outcome::failed, 2, {2, 2, 1}, 1},
        {"nothing to wait for", {}, -1, 300, PollWait::Outcome::done, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sleeps_.clear();
        std::vector<int> polls(c.done_at.size(), 0);
        std::size_t stopped_at = 99;
        const auto outcome = PollWait::until_each(
            c.done_at.size(),
            [&](std::size_t i) {
                const int poll = ++polls[i];
                if (static_cast<int>(i) == c.fails && poll == 2) return PollWait::Progress::failed;
                return poll == c.done_at[i] ? PollWait::Progress::done : PollWait::Progress::pending;
            },
            stopped_at, c.attempts);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(sleeps_.size(), c.sleeps);
        EXPECT_EQ(polls, c.polls);
        if (c.outcome != PollWait::Outcome::done) {
            EXPECT_EQ(stopped_at, c.stopped_at);
        }
    }
}

// The limit a wait uses when its caller names none: 300 in production, lower
// in a test, and named by the time-out. One object just asked to change is
// polled after every interval, never at once.
TEST_F(PollWaitTest, LimitIsSettableAndOneObjectSleepsBeforeEveryPoll) {
    using kestrel::PollWait;
    EXPECT_EQ(PollWait::attempt_limit(), 300);
    const int previous = PollWait::set_attempt_limit(3);
    int polls = 0;
    const auto outcome = PollWait::until_one([&] {
        ++polls;
        return PollWait::Progress::pending;
    });
    int until_polls = 0;
    const bool done = PollWait::until([&] { return ++until_polls < 0; });
    EXPECT_EQ(PollWait::set_attempt_limit(previous), 3);
    EXPECT_EQ(outcome, PollWait::Outcome::timed_out);
    EXPECT_EQ(polls, 3);
    EXPECT_FALSE(done);
    EXPECT_EQ(until_polls, 3);
    EXPECT_EQ(sleeps_.size(), 5u);  // three before the polls of one object, two between the others

    sleeps_.clear();
    polls = 0;
    EXPECT_EQ(PollWait::until_one([&] { return ++polls == 2 ? PollWait::Progress::done : PollWait::Progress::pending; }),
              PollWait::Outcome::done);
    EXPECT_EQ(sleeps_.size(), 2u);
    EXPECT_EQ(PollWait::until_one([] { return PollWait::Progress::failed; }), PollWait::Outcome::failed);
}
