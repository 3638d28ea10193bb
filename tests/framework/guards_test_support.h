/*
 * Gives each test a fresh installation root in the temporary directory, points KESTREL_ROOT at it
 * and sends every log message into an in-memory list that tests search. SetUp creates root/etc and
 * root/var/tasks, resets the logging state and installs CaptureLogger. TearDown resets logging
 * again, removes the variable and deletes the tree. The file helpers read and write raw bytes, and
 * the hex helpers turn keys and counters into openssl arguments.
 */
#pragma once
// A private installation root (KESTREL_ROOT) and a log that tests can read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/ks_log.h"

namespace guards_test {

// A file that can't be opened yields an empty string, since copying from a failed stream adds
// nothing.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Missing parent directories are made first, and each call replaces the whole content; binary mode
// keeps zero bytes and carriage returns as given.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string from_hex(const std::string& hex) {
    std::string bytes;
    // Each pair of digits gives one byte, so "a1ff" yields 0xa1 and 0xff. An odd trailing digit is
    // dropped, and non-hex text makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

inline std::string to_hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // unsigned char keeps bytes above 0x7f from giving a negative shift result; byte 0xa1 becomes
    // "a1", high digit first.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0xf];
    }
    return hex;
}

/// Collects every log line (without its time stamp).
class CaptureLogger : public KsDestination::KsLogger {
public:
    int write_log_impl(const std::string& text) override {
        // Everything up to and including the first "] " is dropped; a line without that mark is
        // kept whole.
        const std::size_t stamp = text.find("] ");
        lines().push_back(stamp == std::string::npos ? text : text.substr(stamp + 2));
        return 0;
    }
    // A function-local static shared by every logger instance and by RootTest, so the lines
    // outlive whichever logger the log stream holds.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> collected;
        return collected;
    }
};

class RootTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the counter keep roots apart between tests in one process and between
        // test processes run side by side; remove_all clears a tree left behind under the same
        // name.
        root_ = std::filesystem::temp_directory_path() /
                ("ks_guards_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "etc");
        std::filesystem::create_directories(root_ / "var" / "tasks");
        ::setenv("KESTREL_ROOT", root_.c_str(), 1);
        KsLogStream::reset_for_tests();
        KsLogStream::read_config_ = false;
        // Debug level lets every message reach the capture.
        KsLogStream::set_global_log_level(KsLogLvl::Debug);
        KsLogStream::set_default_loggers(std::make_unique<CaptureLogger>());
        // Cleared after the logger is installed, so each test starts with an empty log.
        CaptureLogger::lines().clear();
    }

    void TearDown() override {
        KsLogStream::reset_for_tests();
        ::unsetenv("KESTREL_ROOT");
        std::error_code ignored;
        // The error_code overload keeps a failed delete from throwing out of TearDown.
        std::filesystem::remove_all(root_, ignored);
    }

    /// The log so far, one line per message.
    static std::string log() {
        std::string all;
        for (const auto& line : CaptureLogger::lines()) all += line;
        return all;
    }
    // Searches the joined text, so a match may span the end of one message and the start of the
    // next.
    static bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
    /// Forgets the log so far: each row of a table starts with an empty log.
    static void clear_log() { CaptureLogger::lines().clear(); }

    std::filesystem::path tasks() const { return root_ / "var" / "tasks"; }

    std::filesystem::path root_;
    // Shared by all RootTest fixtures and bumped on each SetUp.
    static inline int counter_ = 0;
};

}  // namespace guards_test
