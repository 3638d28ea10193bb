// Identity-service time stamps against the current time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "utils/time_stamps.h"

namespace {

// Runs the test body under a given local zone and restores the previous one.
class LocalZone : public ::testing::Test {
protected:
    void use_zone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved_;
};

}  // namespace

TEST_F(LocalZone, AcceptsOnlyTheExactForm) {
    use_zone("UTC0");
    long seconds = 0;
    ASSERT_TRUE(kestrel_common::get_epoch_time("2026-12-13T10:00:00.000000Z", seconds));
    EXPECT_EQ(seconds, 1797156000L);
    ASSERT_TRUE(kestrel_common::get_epoch_time("1970-01-01T00:00:00.000000Z", seconds));
    EXPECT_EQ(seconds, 0L);

    for (const char* bad : {"", "2026-12-13T10:00:00.123456Z", "2026-12-13T10:00:00.000000", "2026-12-13T10:00:00Z",
                            "2026-12-13T10:00:00.000000Z ", "2026-12-13T10:00:00.000000z",
                            "2026-12-13 10:00:00.000000Z", "2026-13-13T10:00:00.000000Z",
                            "2026-12-13T25:00:00.000000Z", "2026-12-13T10:00:00.0000000Z", "yesterday"}) {
        seconds = 42;
        EXPECT_FALSE(kestrel_common::get_epoch_time(bad, seconds)) << bad;
        EXPECT_EQ(seconds, 42) << bad;
    }
}

TEST_F(LocalZone, StampsAndCurrentTimeAgreeInAnyZone) {
    // An expiry one hour ahead must compare as one hour ahead even when the
    // local zone is not UTC, since both sides use the same conversion.
    for (const char* zone : {"UTC0", "EST5EDT", "Asia/Kolkata"}) {
        use_zone(zone);
        const std::time_t later = std::time(nullptr) + 3600;
        std::tm fields{};
        ::gmtime_r(&later, &fields);
        char text[64];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &fields);
        long expiry = 0;
        ASSERT_TRUE(kestrel_common::get_epoch_time(text, expiry)) << text;
        const long now = kestrel_common::get_currect_time_utc();
        EXPECT_NEAR(static_cast<double>(expiry - now), 3600.0, 5.0) << zone;
    }
}
