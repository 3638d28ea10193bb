// Archiver invocation: command lines, the file list, running ksfd and
// decoding its output and status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <streambuf>

#include "framework/command_words.h"
#include "framework/framework_support.h"

namespace fw_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// Arguments the ksfd stand-in received, one vector per run.
std::vector<std::vector<std::string>> ksfd_runs(const fs::path& log) {
    // Starts with one open run; each "--END--" closes it and opens the next. The last run, open at
    // the end of the file, is dropped, so an empty or missing file gives no runs.
    std::vector<std::vector<std::string>> runs(1);
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "--END--") {
            runs.emplace_back();
        } else {
            runs.back().push_back(line);
        }
    }
    runs.pop_back();
    return runs;
}

// Returns the word after the first occurrence of option, or "<missing>" when the option is absent
// or is the last word.
std::string arg_after(const std::vector<std::string>& args, const std::string& option) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option) return args[i + 1];
    return "<missing>";
}

// The module works in the TempRoot's work directory with the archive name "arch"; r is the root
// that expected command lines are built from.
class KsfdCommand : public ::testing::Test {
protected:
    TempRoot root;
    LogCapture log;
    RecordingModule module{kestrel::module::default_module_options()};
    std::string tmp = root.work.string();
    std::string r = root.root.string();

    void SetUp() override {
        module.options.tmp_operation_directory = tmp;
        module.options.archive_name = "arch";
    }
};

// In server mode the list file must exist, and the command goes to the media server with the task
// id and its secret path.
TEST_F(KsfdCommand, ServerModeFullBackupMatchesTheReferenceLine) {
    module.options.media_server = "ms";
    module.options.task_id = "t1";
    module.options.resource_list_file = tmp + "/arch.ksfd.list";
    write_text(module.options.resource_list_file, "KSFD file list:\n");
    std::string command;
    ASSERT_TRUE(module.make_backup_command(command)) << log.all();
    EXPECT_EQ(command, "cd / && " + r + "/bin/ksfd -a sha2 -2  -b 16384 -c " + tmp + "/arch.ksfd.list -x " + r +
                           "/keys/master-key," + r + "/keys/secret-key.pem -z None -A 0 -M ms -N arch -T t1 -s " + r +
                           "/var/tasks//task_secret_t1 -m " + tmp + "/arch.snap_dir/arch.meta 2>&1");
}

// In autonomous mode the archive is written to a .ksfd file with a signature, and compress 4 gives
// "-z best". The -e pairs are expected in the reverse of their order in the initializer.
TEST_F(KsfdCommand, BackupOptionsInTheirPlaces) {
    module.options.autonomous = true;
    module.options.resource = "vm";
    module.options.parallelism = 3;
    module.options.backup_type = 2;
    module.options.unpacked_snapshot = "/ref/prev.meta";
    module.options.compress = 4;
    module.options.memory_threshold = 512;
    module.options.changing_files = 2;
    module.options.dgst = true;
    module.hash_length = 128;
    module.numeric_owner = true;
    module.ksfd_flags = {{"deduplication", "yes"}, {"worker_parallelism", "4"}};
    std::string command;
    ASSERT_TRUE(module.make_backup_command(command)) << log.all();
    EXPECT_EQ(command, "cd / && " + r + "/bin/ksfd -a sha2 -5  -b 16384 -c vm -p 3 -e worker_parallelism:4,deduplication:yes -x " +
                           r + "/keys/master-key," + r + "/keys/secret-key.pem --numeric-owner -S /ref/prev.meta -z best"
                           " --memory-threshold 512 -A 2 -n " + tmp + "/arch.ksfd -m " + tmp + "/arch.snap_dir/arch.meta -g " +
                           tmp + "/arch.ksfd.signature --passin " + r + "/keys/master-key --sign " + r +
                           "/keys/secret-key.pem 2>&1");
}

// Each step changes one more field, so each refusal is checked against its own message.
TEST_F(KsfdCommand, BackupRefusals) {
    std::string command;
    module.options.backup_type = 2;
    EXPECT_FALSE(module.make_backup_cmd_common(command));
    EXPECT_TRUE(log.contains(": you must define reference snapshot name (-s option)"));

    module.options.backup_type = 7;
    EXPECT_FALSE(module.make_backup_cmd_common(command));
    EXPECT_TRUE(log.contains(": wrong backup type: 7"));

    module.options.backup_type = 1;
    module.options.resource_list_file = tmp + "/missing.list";
    EXPECT_FALSE(module.make_backup_cmd_common(command));
    EXPECT_TRUE(log.contains(": resource list file doesn't exist: " + tmp + "/missing.list"));
    // A path that exists but is a directory gets a different message than a missing one.
    module.options.resource_list_file = tmp;
    EXPECT_FALSE(module.make_backup_cmd_common(command));
    EXPECT_TRUE(log.contains(": resource list file is not a regular file: " + tmp));

    module.options.resource_list_file.clear();
    // With aes, a key file must be named and must exist; once it does, -C and -k end the command
    // line.
    module.options.crypto = "aes";
    EXPECT_FALSE(module.make_backup_command(command));
    EXPECT_TRUE(log.contains("you must define key file"));
    module.options.key_file = tmp + "/no.key";
    EXPECT_FALSE(module.make_backup_command(command));
    EXPECT_TRUE(log.contains("there is no key file: " + tmp + "/no.key"));
    write_text(module.options.key_file, "k");
    ASSERT_TRUE(module.make_backup_command(command));
    EXPECT_THAT(command, HasSubstr(" -C aes -k " + tmp + "/no.key 2>&1"));
}

// Every refusal comes before ksfd starts: ksfd records its arguments in the file named by
// KSFD_STANDIN_ARGS_LOG, and that file must never appear.
TEST_F(KsfdCommand, RefusedCommandsNeverStartTheArchiver) {
    const fs::path args_log = root.work / "args.log";
    ::setenv("KSFD_STANDIN_ARGS_LOG", args_log.c_str(), 1);
    module.options.resource_list_file = tmp + "/missing.list";
    EXPECT_FALSE(module.make_backup());
    module.options.resource_list_file.clear();
    module.options.crypto = "aes";
    module.options.key_file = tmp + "/missing.key";
    EXPECT_FALSE(module.make_backup());
    module.options.record_id = "42";
    EXPECT_FALSE(module.make_restore(false));
    EXPECT_FALSE(fs::exists(args_log));
}

TEST_F(KsfdCommand, LocalRestrictionsExtendTheExclusions) {
    // With local restrictions and no entries, the key list ends in a comma and no -X option is
    // added.
    module.options.local_restrictions = true;
    module.options.resource = "vm";
    std::string command;
    ASSERT_TRUE(module.make_backup_command(command));
    EXPECT_THAT(command, HasSubstr("/keys/secret-key.pem, -z"));  // an empty list still adds the comma
    EXPECT_THAT(command, Not(HasSubstr(" -X ")));
}

// Paths in the restore command are escaped with backslashes, so the space, '.' and ';' each get
// one.
TEST_F(KsfdCommand, RestoreCommandEscapesPaths) {
    module.options.record_id = "42";
    module.options.media_server = "ms";
    module.options.task_id = "t1";
    module.options.tmp_operation_directory = "/r/42.rest";
    module.options.unpacked_snapshot = "/r/prev snap.meta";
    module.options.granular_list = "a;b";
    module.options.parallelism = 2;
    module.options.set_to_numeric = true;
    std::string command;
    ASSERT_TRUE(module.make_restore_cmd(command, true));
    EXPECT_EQ(command, r + "/bin/ksfd -a sha2 -2  -b 16384 -R 42 -M ms -T t1 -s " + r +
                           "/var/tasks//task_secret_t1 -m /r/prev\\ snap\\.meta -d /r/42\\.rest -E  -p 2 -f a\\;b"
                           " --set-to-numeric 2>&1");

    // An autonomous restore with aes and no key file is refused, and the log line carries the
    // function's full signature.
    module.options.autonomous = true;
    module.options.archive_name = "/backups/host_full_1.ksfd";
    module.options.crypto = "aes";
    EXPECT_FALSE(module.make_restore_cmd(command, false));
    EXPECT_TRUE(log.contains("make_restore_cmd(std::string&, bool): you must define key file"));
}

TEST(ShieldString, EscapesShellCharacters) {
    // Each shell-special character gets a backslash; letters, digits, '/', '-' and '_' pass
    // unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"a b.c", "a\\ b\\.c"},
        {"/plain/path-1_2", "/plain/path-1_2"},
        {"$(x)`y`", "\\$\\(x\\)\\`y\\`"},
        {"a'b\"c\\d", "a\\'b\\\"c\\\\d"},
        {"~#:@%!", "\\~\\#\\:\\@\\%\\!"},
    };
    for (const auto& [input, expected] : cases) {
        std::string text = input;
        KsModuleUniversal::shield_string_for_command(text);
        EXPECT_EQ(text, expected) << input;
    }
    // Control characters are outside the escaping: such values become one quoted word.
    EXPECT_EQ(kestrel::module::shielded_word("a\nb"), "'a\nb'");
    EXPECT_EQ(kestrel::module::shielded_word(""), "''");
}

// Codes 1 to 4 map to names; any other code yields a message rather than an empty name.
TEST(CompressMode, Names) {
    EXPECT_EQ(KsModuleUniversal::compress_mode_str(1), "None");
    EXPECT_EQ(KsModuleUniversal::compress_mode_str(2), "fast");
    EXPECT_EQ(KsModuleUniversal::compress_mode_str(3), "optimal");
    EXPECT_EQ(KsModuleUniversal::compress_mode_str(4), "best");
    EXPECT_EQ(KsModuleUniversal::compress_mode_str(0), "Wrong or deprecated compression type: 0");
}

// Without autonomous mode the archive and signature names have no suffix; autonomous mode adds
// ".ksfd". The listing command wraps the meta path in double quotes.
TEST_F(KsfdCommand, TaskFileNames) {
    EXPECT_EQ(module.archive_filename(), tmp + "/arch");
    EXPECT_EQ(module.archive_sign_filename(), tmp + "/arch.signature");
    EXPECT_EQ(module.snapshot_filename(), tmp + "/arch.snap");
    EXPECT_EQ(module.snapshot_directory_path(), tmp + "/arch.snap_dir");
    EXPECT_EQ(module.leveldb_directory_path(), tmp + "/arch.snap_dir/leveldb");
    EXPECT_EQ(module.meta_filename(), tmp + "/arch.snap_dir/arch.meta");
    EXPECT_EQ(module.listing_command(), r + "/bin/ksfd -l \"" + tmp + "/arch.snap_dir/arch.meta\" -v 1");
    module.options.autonomous = true;
    EXPECT_EQ(module.archive_filename(), tmp + "/arch.ksfd");
    EXPECT_EQ(module.archive_sign_filename(), tmp + "/arch.ksfd.signature");
}

// Values with spaces, ';', '|' and $(...) must each reach ksfd as one argument. The marker file
// would exist only if a shell ran the touch. Standard output is captured to keep the echoed tagged
// lines out of the test output.
TEST_F(KsfdCommand, HostileValuesReachTheArchiverAsOneArgument) {
    const fs::path args_log = root.work / "args.log";
    ::setenv("KSFD_STANDIN_ARGS_LOG", args_log.c_str(), 1);
    const fs::path marker = root.work / "injected";
    module.options.media_server = "ms";
    module.options.task_id = "t 1";
    module.options.archive_name = "a;b c|d";
    module.options.tmp_operation_directory = tmp + "/dir with $(touch " + marker.string() + ")";
    // make_backup is expected to succeed here, so the snapshot directory and the default list are
    // made first; -c is then compared with whatever resource_list_file holds afterwards.
    fs::create_directories(module.snapshot_directory_path());
    ASSERT_TRUE(module.write_default_list());
    ::testing::internal::CaptureStdout();
    const bool ok = module.make_backup();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << log.all();
    EXPECT_FALSE(fs::exists(marker));
    const auto runs = ksfd_runs(args_log);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(arg_after(runs[0], "-N"), module.options.archive_name);
    EXPECT_EQ(arg_after(runs[0], "-T"), "t 1");
    EXPECT_EQ(arg_after(runs[0], "-m"), module.meta_filename());
    EXPECT_EQ(arg_after(runs[0], "-c"), module.options.resource_list_file);
}

// Entries are written sorted by path within a call, and a later call made with true appends
// without writing the header again.
TEST(KsfdListFile, SortedEntriesHeaderOnceAndNoLineBreaks) {
    TempRoot root;
    LogCapture log;
    const fs::path list = root.work / "x.ksfd.list";
    ASSERT_TRUE(KsModuleUniversal::add_to_ksfd_list_file(list.string(), {{"/b", "vol-b"}, {"/a", "vol-a"}}, false));
    ASSERT_TRUE(KsModuleUniversal::add_to_ksfd_list_file(list.string(), {{"/c", "vm.config"}}, true));
    EXPECT_EQ(read_text(list), "KSFD file list:\n   /a : vol-a\n   /b : vol-b\n   /c : vm.config\n");
    EXPECT_TRUE(log.contains("Adding record to ksfd file list: /a : vol-a"));

    // A line break in a name would add an entry of its own.
    EXPECT_FALSE(KsModuleUniversal::add_to_ksfd_list_file(list.string(), {{"/d", "x\n   /etc/shadow : y"}}, true));
    EXPECT_EQ(read_text(list), "KSFD file list:\n   /a : vol-a\n   /b : vol-b\n   /c : vm.config\n");

    EXPECT_FALSE(KsModuleUniversal::add_to_ksfd_list_file((root.work / "no/such/dir/list").string(), {}, false));
    EXPECT_TRUE(log.contains(": can't create ksfd list file"));
}

// ok is the return value, defect the module's flag, pid the value left after the run, output the
// untagged lines, last_value the last tagged value and echoed the tagged lines written to standard
// output.
struct RunCase {
    const char* name;
    std::string script;  // run with /bin/sh
    bool ok;
    bool defect;
    pid_t pid;           // after the run
    std::string output;  // untagged lines
    std::string last_value;
    std::string echoed;  // standard output
    std::string message;
};

class RunKsfdCommand : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunKsfdCommand, TaggedLinesAndStatus) {
    const RunCase& c = GetParam();
    LogCapture log;
    RecordingModule module(kestrel::module::default_module_options());
    std::string output;
    // "before" lets rows show that no tagged value was taken, and pid starts at 0.
    std::string last_value = "before";
    pid_t pid = 0;
    ::testing::internal::CaptureStdout();
    const bool ok = module.run_ksfd_command(c.script, output, pid, last_value);
    const std::string echoed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(module.defect, c.defect);
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(last_value, c.last_value);
    EXPECT_EQ(echoed, c.echoed);
    if (!c.message.empty()) EXPECT_TRUE(log.contains(c.message)) << log.all();
}

// A reported pid is reset to 0 after a normal exit but kept after a signal. An unterminated last
// line is dropped whole. '\r' and '\n' each end a line, so "a\r\n" gives "a" and an empty line.
// Exit 100 sets the defect flag and still succeeds, exit 1 is an error, and other codes fail.
// Invalid pids are ignored, and binary bytes pass through.
const RunCase run_cases[] = {
    {"success", "printf 'KSFD PID: 4242\\nnoise\\nPacked: 12 MB\\n'", true, false, 0, "noise\n", "12 MB",
     "KSFD PID: 4242\nPacked: 12 MB\n", "ksfd process exits with 0x0 status."},
    {"pid_kept_after_signal", "printf 'KSFD PID: 4242\\n'; kill -9 $$", false, false, 4242, "", "before",
     "KSFD PID: 4242\n", "ksfd process terminates with 0x9 signal."},
    {"unterminated_last_line", "printf 'Unpacked: 1\\nTransferred: 2'", true, false, 0, "", "1", "Unpacked: 1\n", ""},
    {"crlf_pairs", "printf 'a\\r\\nb\\n'", true, false, 0, "a\n\nb\n", "before", "", ""},
    {"defect", "echo 'Transferred: 7'; exit 100", true, true, 0, "", "7", "Transferred: 7\n",
     "ksfd finished with a defect flag"},
    {"error_flag", "echo broken; exit 1", false, false, 0, "broken\n", "before", "", "ksfd finished with an error flag"},
    {"other_code", "exit 2", false, false, 0, "", "before", "", "ksfd process exits with 0x2 status."},
    {"garbage_pid", "printf 'KSFD PID: -1\\nKSFD PID: x\\n'; kill -9 $$", false, false, 0, "", "before",
     "KSFD PID: -1\nKSFD PID: x\n", ""},
    {"binary_output", "printf '\\001\\377\\n'", true, false, 0, "\001\377\n", "before", "", ""},
};

// Each row's name becomes the test's suffix, so names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Outputs, RunKsfdCommand, ::testing::ValuesIn(run_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Refuses every write: with badbit exceptions on, echoing a tagged line throws.
struct RefusingBuffer : std::streambuf {
    // Every character is refused, so any write sets badbit on the stream.
    int overflow(int) override { return traits_type::eof(); }
};

// Links whose target begins with "pipe:" are pipes. A link that can't be read gives an empty path
// and is skipped.
std::set<int> open_pipes() {
    std::set<int> pipes;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string().rfind("pipe:", 0) == 0)
            pipes.insert(std::stoi(entry.path().filename().string()));
    }
    return pipes;
}

// The child's first line is tagged, so echoing it throws. run_ksfd_command must return false and
// log, and must leave no new pipe and no child that waitpid can still reap.
TEST(RunKsfdCommandThrow, ALineHandlerThatThrowsLeavesNoPipeAndNoChild) {
    LogCapture log;
    RecordingModule module(kestrel::module::default_module_options());
    std::string output;
    std::string last_value;
    pid_t pid = 0;
    const std::set<int> pipes_before = open_pipes();
    {
        RefusingBuffer refusing;
        // Pending output goes to the real buffer before the swap.
        std::cout.flush();
        std::streambuf* const saved = std::cout.rdbuf(&refusing);
        const std::ios::iostate saved_mask = std::cout.exceptions();
        std::cout.exceptions(std::ios::badbit);
        // exec keeps the shell's pid, so the pid read from the tagged line is the sleeping child
        // itself.
        const bool ok = module.run_ksfd_command("echo \"KSFD PID: $$\"; exec sleep 30", output, pid, last_value);
        std::cout.rdbuf(saved);  // also clears the bad state
        std::cout.exceptions(saved_mask);
        EXPECT_FALSE(ok);
    }
    EXPECT_TRUE(log.contains("run_ksfd_command")) << log.all();

    std::set<int> leaked;
    for (const int fd : open_pipes())
        if (!pipes_before.count(fd)) leaked.insert(fd);
    ASSERT_GT(pid, 0);
    int status = 0;
    // If run_ksfd_command already reaped the child, waitpid fails with ECHILD; errno is saved
    // before kill and waitpid can change it.
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    const int wait_error = errno;
    if (reaped >= 0) {  // left behind: end it here so that nothing outlives the test
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, &status, 0);
    }
    // Leaked pipes are closed before the checks, so a failure leaves no descriptors to later
    // tests.
    for (const int fd : leaked) ::close(fd);
    EXPECT_TRUE(leaked.empty());
    EXPECT_EQ(reaped, -1);
    EXPECT_EQ(wait_error, ECHILD);
}

}  // namespace
}  // namespace fw_test
