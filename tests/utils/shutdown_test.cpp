// A shutdown as the waits see it: a cloud wait and a command end at once
// when it is asked for, and the clean-up's own waits run until its deadline.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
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

// Whoever sees the request sees when it came: a clean-up that began in
// between would count its time from zero and find it long over.
TEST_F(Shutdown, RequestTimeIsKnownOnceTheRequestIs) {
    int readable_before = -1;
    for (int round = 0; round < 200; ++round) {
        shutdown::reset_for_tests();
        std::atomic<bool> go{false};
        std::thread requester([&] {
            while (!go) {
            }
            shutdown::request(SIGTERM);
        });
        pollfd wake{shutdown::request_fd(), POLLIN, 0};
        if (round == 0) readable_before = ::poll(&wake, 1, 0);
        go = true;
        while (!shutdown::requested()) {
        }
        const auto at = shutdown::requested_at();
        requester.join();
        ASSERT_NE(at.time_since_epoch().count(), 0) << "round " << round;
        ASSERT_EQ(::poll(&wake, 1, 0), 1) << "the request wakes a wait on its descriptor";
    }
    EXPECT_EQ(readable_before, 0);
}

// A child group that ignores SIGTERM is killed at the given time and reaped
// with whatever it started; nothing of it is left to signal or to wait for.
TEST_F(Shutdown, RegisteredGroupsAreKilledAndReaped) {
    // As the module is: the background sleep, orphaned by the kill, comes here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fd = -1;
    int error = 0;
    const pid_t group = ks_utils_common::start_in_own_group("trap '' TERM; sleep 30 & exec sleep 30", fd, error);
    ASSERT_GT(group, 0) << error;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trap is set
    ::kill(-group, SIGTERM);
    const auto started = std::chrono::steady_clock::now();
    ks_utils_common::end_registered_groups(started + std::chrono::milliseconds(300));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300)) << "SIGTERM was ignored";
    errno = 0;
    EXPECT_TRUE(::kill(-group, 0) != 0 && errno == ESRCH) << "a process of the group is left";
    int status = 0;
    EXPECT_EQ(::waitpid(group, &status, WNOHANG), -1) << "the leader is reaped";
    EXPECT_TRUE(shutdown::registered_groups().empty());
}

}  // namespace
