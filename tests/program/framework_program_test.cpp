// Whole-program tests of the framework: the real entry point of
// ks_module_openstack, and a directory-backup module linked with the framework
// (ks_module_testprog) running the ksfd stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/shell_word.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binary mode keeps every byte unchanged, so the byte-exact comparisons of restored files hold. A
// file that cannot be opened yields an empty string rather than an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parent directories are created first, so callers can write straight into nested paths under
// a fresh root; trunc replaces any earlier content.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Splits on newlines only. A last line without a trailing newline is still kept, and an empty text
// gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// Standard-output lines of the protocol, without the log lines routed there.
std::vector<std::string> protocol_lines(const std::string& out) {
    // A line is dropped only when it starts with '[', which is how log lines routed to standard
    // output begin. Empty lines are kept, because rfind on an empty line never finds the prefix at
    // position 0.
    std::vector<std::string> lines;
    for (auto& line : lines_of(out))
        if (line.rfind("[", 0) != 0) lines.push_back(line);
    return lines;
}

// The code stays -1 when popen could not start the command. Otherwise it holds the exit status, or
// 1000 plus the signal number when a signal ended the process.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// Each test gets its own temporary root, which the programs under test find through KESTREL_ROOT.
// The root holds a copy of the archiver in bin, a log directory, a work directory for archives,
// and a calls file where the test module records its hook calls.
class ProgramTest : public ::testing::Test {
protected:
    fs::path root;
    fs::path work;
    fs::path calls;

    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer;
        // the result names a directory made fresh for this test.
        std::string pattern = (fs::temp_directory_path() / "ks_prog_XXXXXX").string();
        root = mkdtemp(pattern.data());
        ::setenv("KESTREL_ROOT", root.c_str(), 1);
        ::setenv("KSFD_STANDIN_MEDIA", (root / "media").c_str(), 1);
        fs::create_directories(root / "bin");
        fs::create_directories(root / "log");
        // Each test works with its own copy of the archiver beneath KESTREL_ROOT, so the programs
        // under test find it there.
        fs::copy_file(KESTREL_KSFD_STANDIN, root / "bin/ksfd");
        work = root / "work";
        fs::create_directories(work);
        // The calls file is not created here. It appears once the test module appends to it, which
        // lets a test remove it to see only the calls of a later run.
        calls = root / "calls";
        ::setenv("TESTPROG_CALLS", calls.c_str(), 1);
    }
    void TearDown() override {
        // Clears the variables that tests set, including the ones individual tests add, so none
        // leak into the next test in the same process.
        for (const char* name : {"KESTREL_ROOT", "KSFD_STANDIN_MEDIA", "TESTPROG_CALLS", "KSFD_STANDIN_EXIT",
                                 "KSFD_STANDIN_ARGS_LOG"})
            ::unsetenv(name);
        // The error_code overload keeps cleanup from throwing if part of the tree is already gone.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Builds a shell command with every word quoted and reads standard output through the pipe.
    // Standard error goes to root/stderr, which is read only after pclose has waited for the exit.
    Result run(const std::string& program, const std::vector<std::string>& args) {
        std::string command = kestrel::as_shell_word(program);
        for (const auto& arg : args) command += " " + kestrel::as_shell_word(arg);
        const fs::path err = root / "stderr";
        command += " 2>" + kestrel::as_shell_word(err.string());
        Result result;
        FILE* pipe = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c): each word is quoted above
        if (!pipe) return result;
        char buffer[4096];
        // Reads until end of file, so the whole output is in hand before pclose waits.
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, got);
        const int status = ::pclose(pipe);
        // Signal deaths are moved above 1000 so they cannot be mistaken for an exit code of the
        // program; for example, SIGKILL gives 1009.
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        result.err = read_text(err);
        return result;
    }
    // KESTREL_PROGRAM and KESTREL_TESTPROG are compile-time paths of the two executables under
    // test.
    Result module(const std::vector<std::string>& args) { return run(KESTREL_PROGRAM, args); }
    Result testprog(const std::vector<std::string>& args) { return run(KESTREL_TESTPROG, args); }

    /// A directory to back up: a text file and a binary file with every byte value.
    fs::path make_source() {
        const fs::path source = root / "source";
        write_text(source / "a.txt", "alpha\n");
        std::string binary;
        // The 4096 bytes cycle through 0 to 255 sixteen times, so NUL and high bytes are included.
        // With the 6 bytes of a.txt, the two files total 4102, the Packed figure the backup test
        // expects.
        for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i % 256);
        write_text(source / "disk.img", binary);
        return source;
    }
};

TEST_F(ProgramTest, EntryPointExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // a substring of standard output
        bool refused = false;  // "Wrong combination of options"
    };
    // A refused case must also print the rejection on standard error, prefixed by the signature of
    // main.
    const Case cases[] = {
        {{}, 14, "This utility is a part of Kestrel project\nVersion: 2.1.1.9dd2aa8\nUsage: ", true},
        {{"--full", "--incr"}, 14, "", true},
        {{"--bogus"}, 14, "", true},
        {{"-b"}, 14, "", true},
        {{"-b", "vm", "--help"}, 1, "Options description:"},
        {{"-V"}, 0, "2.1.1\n"},
        {{"-2"}, 0, ""},
        {{"-D"}, 0, ""},
        {{"-a"}, 0, ""},
        {{"--autonomous"}, 0, ""},
        {{"--show-module-properties"}, 0, "Does this module support archiving                                 : true"},
        {{"-b", "vm", "--need_esign"}, 14, ""},
        {{"--verify_in_client_defined_storage", "--need_esign"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result r = module(c.args);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        if (!c.out.empty()) EXPECT_THAT(r.out, HasSubstr(c.out));
        if (c.refused) EXPECT_THAT(r.err, HasSubstr("int main(int, char**)Wrong combination of options"));
    }
    // The restriction list path is derived from KESTREL_ROOT, so it lies under the test's etc
    // directory.
    EXPECT_THAT(module({"--show-module-properties"}).out,
                HasSubstr("Location of the restriction list                                   : " +
                          (root / "etc/kestrel_restriction.list.openstack").string()));
    EXPECT_TRUE(fs::exists(root / "log/ks_module_openstack.log"));
}

TEST_F(ProgramTest, AutonomousBackupAndIncrementalFromItsSnapshot) {
    const fs::path source = make_source();
    const Result full = testprog({"-1", "-b", source.string(), "--autonomous", "-d", work.string(), "-n", "full1"});
    ASSERT_EQ(full.code, 0) << full.out << full.err;
    const auto lines = protocol_lines(full.out);
    ASSERT_EQ(lines.size(), 6u) << full.out;
    EXPECT_THAT(lines[0], StartsWith("MODULE PID:"));
    EXPECT_THAT(lines[1], StartsWith("KSFD PID: "));
    // 4102 is the sum of the source files: 6 bytes of a.txt plus 4096 bytes of disk.img.
    EXPECT_EQ(lines[2], "Packed: 4102");
    EXPECT_EQ(lines[3], "MAIN ARCHIVE FILENAME:" + work.string() + "/full1.ksfd");
    EXPECT_EQ(lines[4], "MAIN SNAPSHOT FILENAME:" + work.string() + "/full1.snap");
    EXPECT_EQ(lines[5], "MAIN ARCHIVE SIGN FILENAME:" + work.string() + "/full1.ksfd.signature");
    // The hooks of a backup run in this order, and release is called after a successful backup
    // too.
    EXPECT_THAT(lines_of(read_text(calls)), ElementsAre("load_config", "resource_exists", "prepare", "release"));
    EXPECT_FALSE(fs::exists(work / "full1.snap_dir"));
    // The backup leaves the mask 077 for files it makes afterwards, but the
    // archive itself was written under 022.
    EXPECT_EQ(fs::status(work / "full1.ksfd").permissions() & fs::perms::others_read, fs::perms::others_read);

    // The snapshot file is the reference of the next incremental backup.
    const fs::path args_log = root / "ksfd.args";
    ::setenv("KSFD_STANDIN_ARGS_LOG", args_log.c_str(), 1);
    // The -s snapshot is unpacked into full1.snap_dir beside it, and its meta file is handed to
    // the archiver after -S.
    const Result incr = testprog({"-2", "-b", source.string(), "--autonomous", "-d", work.string(), "-n", "inc1",
                                  "-s", (work / "full1.snap").string()});
    ASSERT_EQ(incr.code, 0) << incr.out << incr.err;
    const auto args = lines_of(read_text(args_log));
    // The argument log has one argument per line, so the value of -S is the line after it.
    const auto s = std::find(args.begin(), args.end(), "-S");
    ASSERT_TRUE(s != args.end() && s + 1 != args.end());
    EXPECT_EQ(*(s + 1), work.string() + "/full1.snap_dir/full1.meta");
    EXPECT_TRUE(fs::exists(work / "full1.snap"));       // autonomous: the client's own file stays
    EXPECT_FALSE(fs::exists(work / "full1.snap_dir"));  // the reference directory is removed at the end
    EXPECT_TRUE(fs::exists(work / "inc1.snap"));
    EXPECT_THAT(incr.out, HasSubstr("The task to make an incremental backup of resource"));
}

TEST_F(ProgramTest, RestoreRoundTripIsByteExact) {
    const fs::path source = make_source();
    // The trailing 7 of this archive name reappears in the 7.rest working file checked at the end.
    ASSERT_EQ(testprog({"-1", "-b", source.string(), "--autonomous", "-d", work.string(), "-n", "host_full_7"}).code,
              0);
    // Removing the call log leaves only the restore's hook calls for the check below.
    fs::remove(calls);
    const fs::path target = root / "target";
    // last:true marks this as the final part, which triggers the cleanup checked below; target is
    // where the files are restored.
    const Result r = testprog({"-r", "rec", "--autonomous", "--client-archive", (work / "host_full_7.ksfd").string(),
                               "-d", work.string(), "-e", "last:true,target:" + target.string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(lines_of(read_text(calls)), ElementsAre("load_config", "before_restore", "after_restore",
                                                         "after_restore_last_file", "deployment"));
    EXPECT_EQ(read_text(target / "a.txt"), read_text(source / "a.txt"));
    EXPECT_EQ(read_text(target / "disk.img"), read_text(source / "disk.img"));
    EXPECT_FALSE(fs::exists(work / "7.rest"));  // removed after the last part
}

TEST_F(ProgramTest, ServerModeBackupThenRestoreWithItsSnapshot) {
    const fs::path source = make_source();
    // The server-mode run for task t1 needs this secret file for its task id.
    write_text(root / "var/tasks/task_secret_t1", "secret\n");
    const Result backup =
        testprog({"-1", "-b", source.string(), "-m", "ms", "-T", "t1", "-d", work.string(), "-n", "srv1"});
    ASSERT_EQ(backup.code, 0) << backup.out << backup.err;
    // In server mode the reported main archive is the .snap file, not a .ksfd.
    EXPECT_THAT(protocol_lines(backup.out), ::testing::Contains("MAIN ARCHIVE FILENAME:" + work.string() + "/srv1.snap"));

    const fs::path target = root / "target";
    const Result restore = testprog({"-r", "srv1", "-m", "ms", "-T", "t1", "-M", (work / "srv1.snap").string(), "-d",
                                     work.string(), "-e", "last:true,target:" + target.string()});
    ASSERT_EQ(restore.code, 0) << restore.out << restore.err;
    EXPECT_EQ(read_text(target / "disk.img"), read_text(source / "disk.img"));
    EXPECT_FALSE(fs::exists(work / "srv1.snap"));  // server mode: the client's temporary copy is consumed
}

TEST_F(ProgramTest, ArchiverFailureAndDefect) {
    const fs::path source = make_source();
    ::setenv("KSFD_STANDIN_EXIT", "1", 1);
    const Result failed = testprog({"-1", "-b", source.string(), "--autonomous", "-d", work.string(), "-n", "f"});
    EXPECT_EQ(failed.code, 6);
    EXPECT_THAT(lines_of(read_text(calls)), ElementsAre("load_config", "resource_exists", "prepare", "release"));
    // The archiver's own output is forwarded to standard error behind a ksfd out prefix.
    EXPECT_THAT(failed.err, HasSubstr("ksfd out: ksfd stand-in: archiving 2 entries"));

    ::setenv("KSFD_STANDIN_EXIT", "100", 1);
    const Result defect = testprog({"-1", "-b", source.string(), "--autonomous", "-d", work.string(), "-n", "d"});
    EXPECT_EQ(defect.code, 100);
    EXPECT_THAT(protocol_lines(defect.out), ::testing::Contains("MAIN ARCHIVE FILENAME:" + work.string() + "/d.ksfd"));
}

}  // namespace
