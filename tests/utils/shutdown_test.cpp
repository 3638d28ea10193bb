// A shutdown as the waits see it: a cloud wait and a command end at once
// when it is asked for, and the clean-up's own waits run until its deadline.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "utils/poll_wait.h"
#include "utils/process.h"
#include "utils/shutdown.h"

namespace shutdown = kestrel::shutdown;

namespace {

class Shutdown : public ::testing::Test {
protected:
    void TearDown() override { shutdown::reset_for_tests(); }

    // What the signal thread does, a moment after the caller began to wait.
    static std::thread request_soon() {
        return std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            shutdown::request(SIGTERM);
            shutdown::signal_groups(SIGTERM);
        });
    }
};

TEST_F(Shutdown, WhoGivesUpInEachPhase) {
    struct Phase {
        const char* name;
        bool interrupts_poll;
        bool interrupts_create;
    };
    auto check = [](const Phase& phase) {
        SCOPED_TRACE(phase.name);
        EXPECT_EQ(shutdown::interrupting(false), phase.interrupts_poll);
        EXPECT_EQ(shutdown::interrupting(true), phase.interrupts_create);
    };
    check({"running", false, false});
    EXPECT_TRUE(shutdown::request(SIGTERM));
    EXPECT_FALSE(shutdown::request(SIGINT)) << "only the first request counts";
    EXPECT_EQ(shutdown::signal_number(), SIGTERM);
    // A create is let finish so that its id reaches the clean-up.
    check({"requested", true, false});
    shutdown::set_limit(std::chrono::seconds(60));
    shutdown::begin_clean_up();
    check({"cleaning up", false, false});
    shutdown::reset_for_tests();
    shutdown::request(SIGTERM);
    shutdown::set_limit(std::chrono::seconds(0));
    shutdown::begin_clean_up();
    check({"clean-up time over", true, true});
}

TEST_F(Shutdown, CloudWaitWakesAtOnce) {
    int polls = 0;
    auto requester = request_soon();
    const bool done = kestrel::PollWait::until([&] {
        ++polls;
        return false;
    });
    requester.join();
    EXPECT_FALSE(done);
    // One poll before the first one-second sleep, which the request cuts short.
    EXPECT_EQ(polls, 1);
}

TEST_F(Shutdown, CommandWaitReturns) {
    for (const int deadline : {0, 120}) {  // the archiver's listing has none
        SCOPED_TRACE(deadline);
        shutdown::reset_for_tests();
        auto requester = request_soon();
        std::string output;
        const int code = ks_utils_common::execute_command("sleep 30", output, {std::chrono::seconds(deadline), 0});
        requester.join();
        EXPECT_EQ(code, 128 + SIGTERM);
    }
}

}  // namespace
