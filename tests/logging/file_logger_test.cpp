/*
 * Checks FileLogger's size-triggered rotation against real files under the fixture root. A live
 * log past max_size_ is renamed to a name stamped with the local time, the oldest rotations beyond
 * max_rotate are removed, and the message then starts a new live file. The fixture helpers list
 * the log directory and pick out names of the form ks.log.Y-M-DHh-m-s, and set_mtime gives files
 * their ages. The limits are static members, so each test sets them before it constructs a logger.
 * The last test forks writers to check that concurrent rotation loses and tears no line.
 */
#include "log_test_support.h"

#include <cerrno>
#include <ctime>
#include <regex>
#include <set>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

using namespace kestrel_test;
using KsDestination::FileLogger;

namespace {

class FileLoggerTest : public LogRootTest {
protected:
    std::filesystem::path dir() const { return root_ / "log"; }
    std::filesystem::path live() const { return dir() / "ks.log"; }

    std::set<std::string> names_in_dir() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir())) names.insert(entry.path().filename());
        return names;
    }
    std::set<std::string> rotations() const {
        // regex_match requires the whole name to fit, so a file with a suffix such as .gz or a
        // leading x is not a rotation.
        static const std::regex rotated(R"(ks\.log\.\d+-\d+-\d+H\d+-\d+-\d+)");
        std::set<std::string> names;
        for (const auto& name : names_in_dir())
            if (std::regex_match(name, rotated)) names.insert(name);
        return names;
    }
    // Sets both access and modification time in whole seconds, which is all the ordering below
    // needs.
    static void set_mtime(const std::filesystem::path& path, std::time_t when) {
        const utimbuf times{when, when};
        ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
    }
};

TEST_F(FileLoggerTest, RotatesOnlyPastTheSizeLimit) {
    // 1048576 is exactly the 1 MiB limit and 1048577 is one byte over, so the pair pins the
    // boundary: a file rotates only when its size already exceeds max_size_.
    for (const std::uintmax_t size : {std::uintmax_t{1048576}, std::uintmax_t{1048577}}) {
        SCOPED_TRACE(size);
        // Each pass starts from an empty directory, so a rotation made by the first pass cannot be
        // counted in the second.
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        // set_max_size takes mebibytes, so 1 becomes 1048576 bytes.
        FileLogger::set_max_size(1);
        ASSERT_EQ(FileLogger::max_size_, 1048576u);
        write_file(live(), "");
        std::filesystem::resize_file(live(), size);

        FileLogger logger(live().string());
        EXPECT_EQ(logger.write_log("next\n"), 0);
        if (size == 1048576) {
            EXPECT_TRUE(rotations().empty());
            // 27 bytes are appended: the 5 of "next\n" plus a 22-byte stamp, which is the length
            // of "[YYYY-MM-DD HH:MM:SS] ".
            EXPECT_EQ(std::filesystem::file_size(live()), size + 27);
        } else {
            const auto rotated = rotations();
            ASSERT_EQ(rotated.size(), 1u);
            // The rotated file is the old live file unchanged, so it is still 1048577 bytes.
            EXPECT_EQ(std::filesystem::file_size(dir() / *rotated.begin()), size);
            EXPECT_EQ(strip_stamps(read_file(live())), "next\n");
        }
    }
}

TEST_F(FileLoggerTest, RotatedNameHasNoLeadingZeros) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    // tm_mon counts from 0 and tm_year from 1900, so these fields print as month 3 of 2024, and no
    // field is zero-padded.
    t.tm_mon = 2;
    t.tm_mday = 3;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    EXPECT_EQ(FileLogger::rotated_name("/var/log/ks.log", t), "/var/log/ks.log.2024-3-3H9-5-7");
    t = std::tm{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    EXPECT_EQ(FileLogger::rotated_name("ks.log", t), "ks.log.2025-12-31H23-59-58");
}

TEST_F(FileLoggerTest, RotationKeepsTheNewestRotationsAndNothingElseIsDeleted) {
    const std::time_t now = std::time(nullptr);
    const std::vector<std::string> old_rotations = {"ks.log.2020-1-1H0-0-1", "ks.log.2020-1-1H0-0-2",
                                                    "ks.log.2020-1-1H0-0-3"};
    // Look alike but are not rotations of ks.log; "." must not match any byte.
    const std::vector<std::string> bystanders = {"ks.log.old", "ks.log.2020-1-1H0-0-1.gz", "ksXlog.2020-1-1H0-0-4",
                                                 "xks.log.2020-1-1H0-0-5", "other.log.2020-1-1H0-0-6"};
    for (std::size_t i = 0; i < old_rotations.size(); ++i) {
        write_file(dir() / old_rotations[i], "old");
        // Ages of 300, 200 and 100 seconds make H0-0-3 the newest old rotation. With the fresh
        // rotation stamped now, a limit of two keeps exactly that file and the new one.
        set_mtime(dir() / old_rotations[i], now - 300 + 100 * static_cast<std::time_t>(i));
    }
    for (const auto& name : bystanders) {
        write_file(dir() / name, "keep");
        // The bystanders are older than every rotation, so they would be the first deleted if the
        // name filter let them in.
        set_mtime(dir() / name, now - 1000);
    }
    FileLogger::set_max_rotate(2);
    // A zero-byte limit makes any non-empty live file, here 5 bytes, count as past the limit.
    FileLogger::max_size_ = 0;
    write_file(live(), "full\n");

    FileLogger logger(live().string());
    EXPECT_EQ(logger.write_log("fresh\n"), 0);

    const auto rotated = rotations();
    EXPECT_EQ(rotated.size(), 2u);
    EXPECT_TRUE(rotated.count("ks.log.2020-1-1H0-0-3"));
    EXPECT_FALSE(rotated.count("ks.log.2020-1-1H0-0-1"));
    EXPECT_FALSE(rotated.count("ks.log.2020-1-1H0-0-2"));
    for (const auto& name : bystanders) EXPECT_TRUE(std::filesystem::exists(dir() / name)) << name;
    EXPECT_EQ(strip_stamps(read_file(live())), "fresh\n");
}

TEST_F(FileLoggerTest, ZeroRotationsDeletesEveryRotatedFile) {
    write_file(dir() / "ks.log.2020-1-1H0-0-1", "old");
    FileLogger::set_max_rotate(0);
    FileLogger::max_size_ = 0;
    write_file(live(), "full\n");
    FileLogger logger(live().string());
    EXPECT_EQ(logger.write_log("fresh\n"), 0);
    // The rotation made by this write is deleted as well, leaving only the new live file.
    EXPECT_EQ(names_in_dir(), std::set<std::string>{"ks.log"});
}

TEST_F(FileLoggerTest, FailedRenameDropsTheMessageAndKeepsTheFile) {
    FileLogger::max_size_ = 0;
    write_file(live(), "full\n");
    // Directories under the names the next few seconds' rotation would use make rename fail.
    const std::time_t now = std::time(nullptr);
    std::vector<std::filesystem::path> blockers;
    // The rotated name depends on the second in which the rotation happens, so blocking thirty
    // consecutive seconds covers any delay before the write.
    for (std::time_t t = now; t < now + 30; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        blockers.emplace_back(FileLogger::rotated_name(live().string(), local));
        std::filesystem::create_directories(blockers.back() / "x");
    }
    FileLogger logger(live().string());
    // Renaming a file onto an existing directory fails with EISDIR. write_log returns that errno,
    // keeps the live file where it is and drops the message.
    EXPECT_EQ(logger.write_log("lost\n"), EISDIR);
    EXPECT_EQ(read_file(live()), "full\n");

    for (const auto& blocker : blockers) std::filesystem::remove_all(blocker);
    // Once the names are free again, the same logger rotates and writes, so a failed rotation
    // leaves no stuck state behind.
    EXPECT_EQ(logger.write_log("next\n"), 0);
    EXPECT_EQ(strip_stamps(read_file(live())), "next\n");
}

TEST_F(FileLoggerTest, UnreadableSizeCountsAsFull) {
    FileLogger logger((dir() / "absent.log").string());
    // The file does not exist; a size that cannot be read is reported as the limit reached.
    EXPECT_TRUE(logger.is_file_max_size_reached());
}

TEST_F(FileLoggerTest, FilesByMaskListsMatchingRegularFilesByTime) {
    const std::time_t now = std::time(nullptr);
    write_file(dir() / "b.1", "");
    write_file(dir() / "a.2", "");
    write_file(dir() / "c.x", "");
    std::filesystem::create_directory(dir() / "d.3");
    set_mtime(dir() / "b.1", now - 10);
    set_mtime(dir() / "a.2", now - 20);
    // The mask is a regex over whole file names. c.x fails it, and d.3 matches but is a directory,
    // so two files remain, keyed by mtime with the oldest first.
    const auto files = FileLogger::get_files_by_mask(dir(), "[a-z]\\.[0-9]");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.begin()->second.filename(), "a.2");
    EXPECT_EQ(files.rbegin()->second.filename(), "b.1");
    EXPECT_EQ(files.begin()->first, now - 20);

    // A missing directory, a path naming a regular file and an invalid regex each give an empty
    // result instead of an error.
    EXPECT_TRUE(FileLogger::get_files_by_mask(dir() / "absent", ".*").empty());
    EXPECT_TRUE(FileLogger::get_files_by_mask(dir() / "b.1", ".*").empty());
    EXPECT_TRUE(FileLogger::get_files_by_mask(dir(), "(unbalanced").empty());
}

TEST_F(FileLoggerTest, SizeLimitSaturatesInsteadOfWrapping) {
    FileLogger::set_max_size(0);
    EXPECT_EQ(FileLogger::max_size_, 0u);
    FileLogger::set_max_size(5);
    EXPECT_EQ(FileLogger::max_size_, 5u * 1048576u);
    // Casting -1 gives the largest unsigned long. Multiplying it by 1048576 would wrap, so the
    // limit saturates at the 64-bit maximum instead.
    FileLogger::set_max_size(static_cast<unsigned long>(-1));
    EXPECT_EQ(FileLogger::max_size_, std::numeric_limits<std::uint64_t>::max());
}

// A second rotation within one second must not replace the first: the
// earlier rotation stays whole and the message goes on in the live file.
TEST_F(FileLoggerTest, RotationInTheSameSecondKeepsTheEarlierOne) {
    FileLogger::max_size_ = 0;
    write_file(live(), "full\n");
    const std::time_t now = std::time(nullptr);
    std::vector<std::filesystem::path> earlier;
    for (std::time_t t = now; t < now + 30; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        earlier.emplace_back(FileLogger::rotated_name(live().string(), local));
        // Every name a rotation could take in the next 30 seconds already exists as a regular
        // file.
        write_file(earlier.back(), "earlier\n");
    }
    FileLogger logger(live().string());
    EXPECT_EQ(logger.write_log("kept\n"), 0);
    for (const auto& path : earlier) EXPECT_EQ(read_file(path), "earlier\n") << path;
    // No rotation takes place: the message is appended to the over-limit live file, and every
    // earlier file keeps its content.
    EXPECT_EQ(strip_stamps(read_file(live())), "full\nkept\n");
}

// Tasks at once write one log: several processes fill it past the size
// limit many times a second. Every line lands once, whole, in the live file
// or a rotation.
TEST_F(FileLoggerTest, ProcessesWritingAtOnceLoseNoLine) {
    constexpr int writers = 4;
    constexpr int lines = 3000;
    // A 2048-byte limit with 12000 short lines forces many rotations. The huge rotation limit
    // keeps all of them, so every line can still be found.
    FileLogger::max_size_ = 2048;
    FileLogger::set_max_rotate(100000);
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports failure only through its exit status. _exit skips the atexit handlers
        // and static destructors inherited from the test process.
        if (pid == 0) {
            FileLogger logger(live().string());
            int failed = 0;
            for (int i = 0; i < lines; ++i)
                failed += logger.write_log_impl("w" + std::to_string(w) + " " + std::to_string(i) + "\n") != 0;
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
    }
    std::map<std::string, int> seen;
    for (const auto& name : names_in_dir()) {
        std::istringstream in(read_file(dir() / name));
        // Lines are counted exactly as read, so the bare-text keys below expect write_log_impl to
        // add no stamp.
        for (std::string line; std::getline(in, line);) ++seen[line];
    }
    int missing = 0;
    int repeated = 0;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < lines; ++i) {
            const int count = seen["w" + std::to_string(w) + " " + std::to_string(i)];
            missing += count == 0;
            repeated += count > 1;
        }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(repeated, 0);
    // A torn fragment would form an extra distinct key. Exactly 12000 keys, with none missing and
    // none repeated, means each line landed whole.
    EXPECT_EQ(seen.size(), std::size_t{writers * lines}) << "a line was torn";
}

}  // namespace
