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
