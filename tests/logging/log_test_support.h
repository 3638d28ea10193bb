/*
 * Helpers shared by the logging tests: whole files read and written in binary mode, text split
 * into lines, timestamp prefixes removed, and a fixture that gives every test a fresh root.
 * LogRootTest::SetUp points KESTREL_ROOT at that root before resetting the logger. TearDown resets
 * the logger again before deleting the directory, so no test sees another's configuration or
 * destinations.
 */
#pragma once
// A private root directory (KESTREL_ROOT) with etc/ and log/, and the logger
// reset to its start state with no destinations.
#include "logging/ks_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel_test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// Removes the "[YYYY-MM-DD HH:MM:SS] " stamps a destination puts before each message.
inline std::string strip_stamps(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t stamp = text.find("] ", pos);
        // Only a '[' whose first following "] " sits exactly 20 characters on counts as a stamp:
        // '[' at pos, nineteen date and time characters, then ']' at pos + 20. Any other text, a
        // stray bracket included, is copied one character at a time.
        if (text[pos] == '[' && stamp == pos + 20) {
            pos = stamp + 2;
            continue;
        }
        out.push_back(text[pos++]);
    }
    return out;
}

class LogRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart, and counter_ keeps successive tests
        // within one process apart.
        root_ = std::filesystem::temp_directory_path() /
                ("ks_log_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "etc");
        std::filesystem::create_directories(root_ / "log");
        ::setenv("KESTREL_ROOT", root_.c_str(), 1);
        KsLogStream::reset_for_tests();
    }

    void TearDown() override {
        KsLogStream::reset_for_tests();
        ::unsetenv("KESTREL_ROOT");
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path config_file() const { return root_ / "etc" / "ks_logger.config"; }

    void write_config(const std::string& level, const std::string& size = "1", const std::string& rotate = "10") {
        write_file(config_file(),
                   "log_level " + level + "\nlog_file_max_size " + size + "\nlog_file_max_rotate " + rotate + "\n");
    }

    std::filesystem::path root_;
    static inline int counter_ = 0;
};

}  // namespace kestrel_test
