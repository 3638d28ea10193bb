/*
 * Gives each test its own temporary directory, named by process id, suite and test, with a root
 * holding a logger config, and points KESTREL_ROOT at that root. All log messages go into a shared
 * vector through CapturingLogger. SetUp then fills a DevtoolsState under the directory and builds
 * a ScopedDevtoolsEnv from it, so state_ must be filled first. It also swaps the PollWait sleeper
 * for one that only counts. TearDown undoes these steps in reverse and removes the directory.
 */
#pragma once
// A test of the block-device functions: a private root (KESTREL_ROOT), the
// lsblk/udevadm stand-ins on PATH with a fresh state, error messages captured
// without their colours, and the poll sleep replaced by a counter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/ks_log.h"
#include "support/devtools_state.h"
#include "utils/poll_wait.h"

namespace kestrel_test {

/// Keeps every message written to it, colour sequences removed.
class CapturingLogger : public KsDestination::KsLogger {
public:
    explicit CapturingLogger(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
    // Drops every ESC sequence up to and including its closing 'm', so "\033[31merror\033[0m" is
    // kept as "error"; an ESC with no 'm' after it discards the rest of the text.
    int write_log_impl(const std::string& text) override {
        std::string plain;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\033') {
                while (i < text.size() && text[i] != 'm') ++i;
                continue;
            }
            plain.push_back(text[i]);
        }
        lines_->push_back(plain);
        return 0;
    }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

class BlockdevTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Parameterised test names contain '/', which would otherwise create nested directories.
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = std::filesystem::temp_directory_path() / ("ks_blockdev_" + std::to_string(::getpid()) + "_" + name);
        // Leftovers from an earlier run with the same pid and name are removed first.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "root" / "etc");
        std::filesystem::create_directories(dir_ / "root" / "log");
        std::ofstream(dir_ / "root" / "etc" / "ks_logger.config")
            << "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n";
        ::setenv("KESTREL_ROOT", (dir_ / "root").c_str(), 1);
        KsLogStream::reset_for_tests();
        KsLogStream::set_default_loggers(std::make_unique<CapturingLogger>(messages_));
        state_.emplace(dir_ / "devstate");
        env_.emplace(*state_);
        // Polling code then returns at once; tests check sleeps_ and slept_, and can use on_sleep_
        // to change the devices between polls.
        previous_sleeper_ = kestrel::PollWait::set_sleeper([this](std::chrono::milliseconds interval) {
            ++sleeps_;
            slept_ += interval;
            if (on_sleep_) on_sleep_(sleeps_);
        });
    }

    void TearDown() override {
        kestrel::PollWait::set_sleeper(previous_sleeper_);
        env_.reset();
        KsLogStream::reset_for_tests();
        ::unsetenv("KESTREL_ROOT");
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    /// All captured messages in one text.
    std::string log() const {
        std::string text;
        for (const auto& line : *messages_) text += line;
        return text;
    }

    const DevtoolsState& state() const { return *state_; }

    std::filesystem::path dir_;
    std::shared_ptr<std::vector<std::string>> messages_ = std::make_shared<std::vector<std::string>>();
    std::optional<DevtoolsState> state_;
    std::optional<ScopedDevtoolsEnv> env_;
    kestrel::PollWait::Sleeper previous_sleeper_;
    int sleeps_ = 0;
    std::chrono::milliseconds slept_{0};
    std::function<void(int)> on_sleep_;  ///< called with the sleep count after each sleep
};

}  // namespace kestrel_test
