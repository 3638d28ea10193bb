// The clean-up guard: run at the end of its scope however the scope ends,
// unless released; armed late when it starts disarmed.
#include <gtest/gtest.h>

#include <stdexcept>

#include "utils/scope_exit.h"

namespace {

int guarded(bool arm, bool release, bool fail, int& runs) {
    // The guard starts disarmed, so only arm() makes it run.
    kestrel::ScopeExit clean_up([&] { ++runs; }, false);
    if (arm) clean_up.arm();
    // The throw comes before release(), so a failing call never releases the guard.
    if (fail) throw std::runtime_error("failed");
    if (release) clean_up.release();
    return 0;
}

}  // namespace

TEST(ScopeExit, RunsOnceWhenArmedAndNotReleased) {
    struct Case {
        const char* what;
        bool arm, release, fail;
        int runs;
    };
    // In "armed, throws", release is set but never reached, so the guard runs once while the
    // exception unwinds.
    for (const Case& c : {Case{"never armed", false, false, false, 0}, Case{"armed, returns", true, false, false, 1},
                          Case{"armed, released", true, true, false, 0}, Case{"armed, throws", true, true, true, 1},
                          Case{"never armed, throws", false, false, true, 0}}) {
        int runs = 0;
        try {
            (void)guarded(c.arm, c.release, c.fail, runs);
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(c.fail) << c.what;
        }
        EXPECT_EQ(runs, c.runs) << c.what;
    }
    int runs = 0;
    { kestrel::ScopeExit armed_from_the_start([&] { ++runs; }); }
    EXPECT_EQ(runs, 1);
}
