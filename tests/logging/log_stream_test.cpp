/*
 * Checks KsLogStream end to end through KS_LOG and KsLogWrapper: which destinations each level
 * reaches, how coloured levels reformat text, when a statement's operands are evaluated and
 * written, and how per-level keys override the defaults. Most tests route everything to one file
 * with log_to_file_only and compare its content after strip_stamps. write_config sets the level
 * that the first statement loads.
 */
#include "log_test_support.h"

#include "logging/log_setup.h"

#include <regex>
#include <stdexcept>

using namespace kestrel_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class LogStreamTest : public LogRootTest {
protected:
    std::filesystem::path log_file() const { return root_ / "log" / "app.log"; }
    // Replaces the default destinations, so nothing reaches stdout or stderr.
    void log_to_file_only() { KsLogStream::set_default_loggers(KsDestination::File(log_file())); }
};

// A file line is a bracketed, zero-padded date and time, a space, then the message.
const std::regex stamped_line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] .*)");

TEST_F(LogStreamTest, StandardRoutingSendsEachLevelToItsDestinations) {
    write_config("Info");
    ks_log_install_default_destinations("/usr/local/bin/app");
    CaptureStdout();
    CaptureStderr();
    KS_LOG(KsLogLvl::Error) << "broken";
    KS_LOG(KsLogLvl::Warning) << "careful";
    KS_LOG(KsLogLvl::Info) << "plain" << std::endl;
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();

    // Errors go to stderr and the file, warnings to the file only, and info to stdout and the
    // file. std::endl adds no second newline.
    EXPECT_EQ(strip_stamps(out), "Info: plain\n");
    EXPECT_EQ(strip_stamps(err), "\033[1;31mError: broken\033[0m\n");
    const std::string file = read_file(log_file());
    EXPECT_EQ(strip_stamps(file),
              "\033[1;31mError: broken\033[0m\n\033[1;33mWarning: careful\033[0m\n"
              "Info: plain\n");
    for (const auto& line : split_lines(file)) EXPECT_TRUE(std::regex_match(line, stamped_line)) << line;
}

TEST_F(LogStreamTest, ColouredLevelsFoldWhiteSpaceOthersKeepTheirText) {
    write_config("Debug4");
    log_to_file_only();
    // Error, Warning and Debug trim each line, collapse runs of blanks, drop empty lines and
    // colour every remaining line separately. Debug1 and Info copy the text verbatim after the
    // prefix.
    const std::string text = "  a  b\n\nc \t \n";
    KS_LOG(KsLogLvl::Error) << text;
    KS_LOG(KsLogLvl::Warning) << text;
    KS_LOG(KsLogLvl::Debug) << text;
    KS_LOG(KsLogLvl::Debug1) << text;
    KS_LOG(KsLogLvl::Info) << text;
    EXPECT_EQ(strip_stamps(read_file(log_file())),
              "\033[1;31mError: a b\033[0m\n\033[1;31mc\033[0m\n"
              "\033[1;33mWarning: a b\033[0m\n\033[1;33mc\033[0m\n"
              "\033[1;97mDebug: a b\033[0m\n\033[1;97mc\033[0m\n"
              "Debug1:   a  b\n\nc \t \n"
              "Info:   a  b\n\nc \t \n");
}

TEST_F(LogStreamTest, EveryStatementEndsItsLine) {
    write_config("Debug4");
    log_to_file_only();
    KS_LOG(KsLogLvl::Info) << "first";
    KS_LOG(KsLogLvl::Info) << "second\n";
    KS_LOG(KsLogLvl::Debug1) << "third";
    // A statement that already ends in a newline gets none added, so the second std::endl yields a
    // blank line.
    KS_LOG(KsLogLvl::Info) << "fourth" << std::endl << std::endl;
    EXPECT_EQ(strip_stamps(read_file(log_file())), "Info: first\nInfo: second\nDebug1: third\nInfo: fourth\n\n");
}

TEST_F(LogStreamTest, FirstStatementReadsTheConfigurationBeforeItsOwnLevelIsChecked) {
    write_config("Debug");
    log_to_file_only();
    // The first KS_LOG loads the Debug configuration, widened to mask 0xF, which overwrites this
    // Error level, so the Debug message is shown.
    KsLogStream::set_global_log_level(KsLogLvl::Error);
    KS_LOG(KsLogLvl::Debug) << "shown";
    EXPECT_EQ(KsLogStream::global_log_level_, 0xFu);
    EXPECT_EQ(strip_stamps(read_file(log_file())), "\033[1;97mDebug: shown\033[0m\n");
}

TEST_F(LogStreamTest, DisabledStatementEvaluatesNothing) {
    write_config("Info");
    log_to_file_only();
    int evaluated = 0;
    auto count = [&evaluated] { return ++evaluated; };
    // Filtered statements skip their operands, so count() is never called.
    KS_LOG(KsLogLvl::Debug) << "hidden " << count();
    KS_LOG(KsLogLvl::Debug3) << "hidden " << count();
    EXPECT_EQ(evaluated, 0);
    // With logging switched off, even an Error statement evaluates nothing.
    KsLogStream::m_logging_enabled = false;
    KS_LOG(KsLogLvl::Error) << "off " << count();
    EXPECT_EQ(evaluated, 0);
    KsLogStream::m_logging_enabled = true;
    KS_LOG(KsLogLvl::Info) << "shown " << count();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(strip_stamps(read_file(log_file())), "Info: shown 1\n");
}

TEST_F(LogStreamTest, WithoutDestinationsEnabledMessagesGoToStandardOutput) {
    write_config("Info");
    CaptureStdout();
    // With no destinations set, output falls back to stdout, and the level filter still applies.
    KS_LOG(KsLogLvl::Warning) << "w";
    KS_LOG(KsLogLvl::Info) << "i\n";
    KS_LOG(KsLogLvl::Debug) << "hidden";
    EXPECT_EQ(strip_stamps(GetCapturedStdout()), "\033[1;33mWarning: w\033[0m\nInfo: i\n");
}

TEST_F(LogStreamTest, MessageIsWrittenWhenTheStatementEndsAlsoOnException) {
    write_config("Info");
    log_to_file_only();
    try {
        KsLogWrapper statement(KsLogLvl::Info);
        statement << "partial";
        // Nothing is written until the wrapper is destroyed. Destruction during stack unwinding
        // still writes the message with its newline.
        EXPECT_FALSE(std::filesystem::exists(log_file()));
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(strip_stamps(read_file(log_file())), "Info: partial\n");
}

TEST_F(LogStreamTest, InsertedValues) {
    write_config("Info");
    log_to_file_only();
    std::ostringstream accumulated;
    accumulated << "acc" << 1;
    // Output stops at the NUL inside the 10-byte string. The path is written quoted, with &
    // escaping the quote and & characters. The ostringstream inserts its content, and std::hex
    // stays in effect for 255.
    KS_LOG(KsLogLvl::Info) << std::string("cut\0hidden", 10) << "|" << std::filesystem::path("/a b/\"q\"&r") << "|"
                           << accumulated << "|" << std::hex << 255 << "|" << 'c' << "\n";
    EXPECT_EQ(strip_stamps(read_file(log_file())), "Info: cut|\"/a b/&\"q&\"&&r\"|acc1|ff|c\n");
}

TEST_F(LogStreamTest, PerLevelKeysAreMatchedByCommonBits) {
    write_config("Debug");
    const auto errors = root_ / "log" / "errors.log";
    const auto both = root_ / "log" / "both.log";
    KsLogStream::set_default_loggers(KsDestination::File(log_file()));
    KsLogStream::set_log_level_logger(KsLogLvl::Error, KsDestination::File(errors));
    // Key as given, not widened to a mask: 0x3 matches errors and warnings.
    KsLogStream::set_log_level_logger(KsLogLvl::WarningMask, KsDestination::File(both));
    KsLogStream::set_log_level_logger(KsLogLvl::Info);  // empty list: defaults apply
    KS_LOG(KsLogLvl::Error) << "e\n";
    KS_LOG(KsLogLvl::Warning) << "w\n";
    KS_LOG(KsLogLvl::Info) << "i\n";
    EXPECT_EQ(strip_stamps(read_file(errors)), "\033[1;31mError: e\033[0m\n");
    EXPECT_EQ(strip_stamps(read_file(both)), "\033[1;31mError: e\033[0m\n\033[1;33mWarning: w\033[0m\n");
    // A level with its own keyed list is not also sent to the defaults, so the default file holds
    // only the Info line.
    EXPECT_EQ(strip_stamps(read_file(log_file())), "Info: i\n");
}

TEST_F(LogStreamTest, UnwritableFileLosesTheMessageForThatDestinationOnly) {
    write_config("Info");
    KsLogStream::set_default_loggers(KsDestination::File((root_ / "missing" / "x.log").string()),
                                     KsDestination::File(log_file()));
    // The first file's directory does not exist, and the second destination still receives the
    // message.
    KS_LOG(KsLogLvl::Info) << "kept\n";
    EXPECT_EQ(strip_stamps(read_file(log_file())), "Info: kept\n");
}

TEST_F(LogStreamTest, LogFileIsNamedAfterTheProgram) {
    // The program path's directory part is dropped, and the base name plus .log is placed under
    // the root's log directory.
    EXPECT_EQ(ks_log_file_path("/opt/x/bin/ks_module_openstack"), root_.string() + "/log/ks_module_openstack.log");
    EXPECT_EQ(ks_log_file_path("ks_module_openstack"), root_.string() + "/log/ks_module_openstack.log");
}

}  // namespace
