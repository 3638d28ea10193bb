/*
 * Checks how the first log statement of a run loads etc/ks_logger.config under the test root. An
 * absent file, or one missing any key, is replaced by the defaults with a warning on standard
 * error. A complete file is applied as it stands and left untouched, and later edits are ignored
 * until the logger is reset. Each case calls reset_for_tests so that its own first statement reads
 * the file again.
 */
#include "log_test_support.h"

using namespace kestrel_test;
using KsDestination::FileLogger;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const std::string defaults_file =
    "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
    "log_level Info\n"
    "#Maximum size of log file in Mb\n"
    "log_file_max_size 1\n"
    "#Number of stored log file rotations, log file itself is not included\n"
    "log_file_max_rotate 10\n";

class LoggerConfigTest : public LogRootTest {
protected:
    // The first statement of a run loads the configuration; returns what it wrote to standard error.
    std::string first_statement() {
        KsLogStream::set_default_loggers(KsDestination::File((root_ / "log" / "app.log").string()));
        CaptureStderr();
        KS_LOG(KsLogLvl::Measure) << "first";
        return GetCapturedStderr();
    }
    void expect_defaults_in_force() {
        // Level masks set one bit per level up to the chosen one: Error 0x1, Warning 0x3, Info
        // 0x7, Debug 0xF, Debug1 0x1F. The size is given in megabytes, so 1 becomes 1048576 bytes.
        EXPECT_EQ(KsLogStream::global_log_level_, 0x7u);
        EXPECT_EQ(FileLogger::max_size_, 1048576u);
        EXPECT_EQ(FileLogger::max_rotate_, 10u);
        EXPECT_EQ(read_file(config_file()), defaults_file);
    }
};

TEST_F(LoggerConfigTest, MissingFileIsReplacedByTheDefaults) {
    EXPECT_EQ(first_statement(),
              "Warning: KsLogStream config file is absent: Can't open file '" + config_file().string() + "'\n");
    expect_defaults_in_force();
    EXPECT_FALSE(KsLogStream::read_config_);
}

TEST_F(LoggerConfigTest, MissingKeyRewritesTheWholeFileWithDefaults) {
    struct Case {
        std::string content, missing;
    };
    // The first case keeps a comment and an unknown key, yet the whole file is still rewritten, so
    // only the default text remains.
    const Case cases[] = {
        {"log_level Debug\nlog_file_max_size 5\n#mine\nextra 1\n", "log_file_max_rotate"},
        {"log_file_max_rotate 3\n", "log_level"},
        {"log_level Debug\nlog_file_max_rotate 3\n", "log_file_max_size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        KsLogStream::reset_for_tests();
        write_file(config_file(), c.content);
        EXPECT_EQ(first_statement(), "Warning: KsLogStream config variable is absent: " + c.missing + "\n");
        expect_defaults_in_force();
    }
}

TEST_F(LoggerConfigTest, ValuesAreApplied) {
    struct Case {
        std::string level, size, rotate;
        std::uint32_t mask;
        std::uint64_t max_size, max_rotate;
    };
    const std::uint64_t mb = 1048576;
    // Only leading digits count, after any leading spaces: "12MB" gives 12 MB and "  4 files"
    // gives 4. Text with no digits gives 0, and a number too large for 64 bits saturates to the
    // maximum. An unknown or wrongly cased level name falls back to Info.
    const Case cases[] = {
        {"Debug", "2", "3", 0xF, 2 * mb, 3},
        {"Debug3Mask", "1", "10", 0x7F, mb, 10},
        {"FuncAll", "1", "10", 0xF00, mb, 10},
        {"FuncDetail", "1", "10", 0xF00, mb, 10},
        {"Warning", "12MB", "  4 files", 0x3, 12 * mb, 4},
        {"debug", "x", "", 0x7, 0, 0},  // unknown name gives Info, no digits give 0
        {"Error", "99999999999999999999999", "0", 0x1, std::numeric_limits<std::uint64_t>::max(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        KsLogStream::reset_for_tests();
        const std::string content =
            "log_level " + c.level + "\nlog_file_max_size " + c.size + "\nlog_file_max_rotate " + c.rotate + "\n";
        write_file(config_file(), content);
        EXPECT_EQ(first_statement(), "");
        EXPECT_EQ(KsLogStream::global_log_level_, c.mask);
        EXPECT_EQ(FileLogger::max_size_, c.max_size);
        EXPECT_EQ(FileLogger::max_rotate_, c.max_rotate);
        EXPECT_EQ(read_file(config_file()), content);  // a complete file is left alone
    }
}

TEST_F(LoggerConfigTest, LevelNameIsTrimmed) {
    // The trailing tab and space are trimmed, so Debug1 is recognised and gives 0x1F.
    write_file(config_file(), "log_level Debug1\t \nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    EXPECT_EQ(first_statement(), "");
    EXPECT_EQ(KsLogStream::global_log_level_, 0x1Fu);
}

TEST_F(LoggerConfigTest, ConfigurationIsReadOncePerRun) {
    write_config("Debug");
    (void)first_statement();
    // The rewritten level is never read, so the mask stays at Debug's 0xF after a further
    // statement.
    write_config("Error");
    KS_LOG(KsLogLvl::Info) << "again";
    EXPECT_EQ(KsLogStream::global_log_level_, 0xFu);
}

TEST_F(LoggerConfigTest, DefaultsApplyWhenTheFileCannotBeSaved) {
    // With etc/ gone the configuration file cannot be written, yet set_properties still applies
    // its values: Debug2 gives 0x3F, size 3 gives 3 MB and the rotation count is 4.
    std::filesystem::remove_all(root_ / "etc");
    KsLogStream::set_properties(KsLogLvl::Debug2, 3, 4);
    EXPECT_EQ(KsLogStream::global_log_level_, 0x3Fu);
    EXPECT_EQ(FileLogger::max_size_, 3u * 1048576u);
    EXPECT_EQ(FileLogger::max_rotate_, 4u);
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

}  // namespace
