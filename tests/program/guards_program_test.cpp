// Whole-program tests of the guards: resource locks between two module
// processes, signals, the configuration upgrade, task files and
// client-defined storage requests.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/shell_word.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Returns an empty string while the file does not exist yet, so polling can begin before the child
// has written anything.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parent directories are made first, so nested paths such as var/tasks work under a fresh root.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Waits (bounded) until `file` contains `text`.
bool eventually_contains(const fs::path& file, const std::string& text) {
    // 300 polls of 50 ms allow about fifteen seconds before giving up.
    for (int i = 0; i < 300; ++i) {
        if (read_text(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

char process_state(int pid) {
    // The one-letter state follows the closing parenthesis of the command name, which may itself
    // hold spaces or parentheses; hence rfind. For example, "123 (ksfd) T 1 ..." gives 'T'. A
    // missing process or a too-short text gives '?'.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The pid stays -1 if fork failed; out and err are the files the child's standard output and error
// go to.
struct Started {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

// Programs run through fork and execv without a shell, so a test can keep one in the background,
// signal it by pid and read its output files while it runs.
class GuardsProgramTest : public ::testing::Test {
protected:
    fs::path root;
    fs::path work;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ks_guards_prog_XXXXXX").string();
        root = mkdtemp(pattern.data());
        ::setenv("KESTREL_ROOT", root.c_str(), 1);
        ::setenv("KSFD_STANDIN_MEDIA", (root / "media").c_str(), 1);
        ::setenv("TESTPROG_CALLS", (root / "calls").c_str(), 1);
        fs::create_directories(root / "bin");
        fs::create_directories(root / "log");
        fs::create_directories(root / "etc");
        fs::copy_file(KESTREL_KSFD_STANDIN, root / "bin/ksfd");
        work = root / "work";
        fs::create_directories(work);
        write_text(root / "source" / "a.txt", "alpha\n");
    }
    void TearDown() override {
        for (const char* name : {"KESTREL_ROOT", "KSFD_STANDIN_MEDIA", "TESTPROG_CALLS", "KSFD_STANDIN_SLEEP_MS"})
            ::unsetenv(name);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    /// Starts `program` with `args` in the background, its output in files.
    Started start(const std::string& program, const std::vector<std::string>& args, const std::string& tag) {
        Started started{-1, root / (tag + ".out"), root / (tag + ".err")};
        started.pid = fork();
        // This branch runs only in the child. If execv fails, _exit ends the child with 127
        // without running the parent's atexit handlers.
        if (started.pid == 0) {
            const int out = open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        return started;
    }
    static int wait_for(const Started& started) {
        int status = 0;
        // Returns -1 when the pid is not a child that can be waited for. Otherwise it returns the
        // exit status, or 1000 plus the signal number.
        if (waitpid(started.pid, &status, 0) != started.pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    int run(const std::string& program, const std::vector<std::string>& args, const std::string& tag = "run") {
        return wait_for(start(program, args, tag));
    }

    // Every call backs up the same source directory and differs only in the archive name, so
    // concurrent runs compete for one resource.
    std::vector<std::string> backup_args(const std::string& name) const {
        return {"-1", "-b", (root / "source").string(), "--autonomous", "-d", work.string(), "-n", name};
    }
    fs::path testprog_log() const { return root / "log" / "ks_module_testprog.log"; }

    // The task files as the client agent writes them (openssl encrypts).
    void write_task_storages(const std::string& id, const std::string& plain) {
        write_text(root / "var/tasks" / ("task_secret_" + id), "secret\n");
        write_text(root / "plain", plain);
        // Key "secret" zero-padded to 32 bytes; counter "KS" then zeros.
        const std::string key = "736563726574" + std::string(52, '0');
        // A failing openssl fails the test through ASSERT_EQ, which returns only from this helper.
        const std::string command = "openssl enc -kuznyechik-ctr -provider gostprov -provider default -K " + key +
                                    " -iv 4b53000000000000 -in " + kestrel::as_shell_word((root / "plain").string()) +
                                    " -out " +
                                    kestrel::as_shell_word((root / "var/tasks" / (id + ".client_defined_storages")).string());
        ASSERT_EQ(std::system(command.c_str()), 0);  // NOLINT(cert-env33-c): paths are quoted words
    }
};

TEST_F(GuardsProgramTest, SecondBackupOfTheSameResourceIsBusyAndTheLockFileGoesWithTheFirst) {
    ::setenv("KSFD_STANDIN_SLEEP_MS", "3000", 1);
    const Started first = start(KESTREL_TESTPROG, backup_args("first"), "first");
    // The archiver's PID line shows the first run is inside its backup, and the 3 s archiver sleep
    // keeps it there while the second run starts.
    ASSERT_TRUE(eventually_contains(first.out, "KSFD PID: "));  // the lock is held by now
    ::unsetenv("KSFD_STANDIN_SLEEP_MS");

    // The second run exits with 2 while the first still holds the resource.
    EXPECT_EQ(run(KESTREL_TESTPROG, backup_args("second"), "second"), 2);
    EXPECT_THAT(read_text(root / "second.err"), HasSubstr("is busy by another process!"));
    EXPECT_EQ(wait_for(first), 0) << read_text(first.err);
    // Once the first run has finished, its lock file is gone, so the third run succeeds.
    EXPECT_TRUE(fs::is_empty(root / "var/kestrel-modules"));
    EXPECT_EQ(run(KESTREL_TESTPROG, backup_args("third"), "third"), 0);
}

// Polls the state of `pid` for up to five seconds until `wanted` holds.
template <typename Pred>
static bool eventually_state(int pid, Pred wanted) {
    // 100 polls of 50 ms, then one last check, so a state reached during the final sleep still
    // counts.
    for (int i = 0; i < 100; ++i) {
        if (wanted(process_state(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return wanted(process_state(pid));
}

TEST_F(GuardsProgramTest, PauseContinueAndTerminationOfABackup) {
    ::setenv("KSFD_STANDIN_SLEEP_MS", "30000", 1);
    const Started module = start(KESTREL_TESTPROG, backup_args("paused"), "module");
    ASSERT_TRUE(eventually_contains(module.out, "KSFD PID: "));
    const std::string out = read_text(module.out);
    // The offset 10 skips "KSFD PID: ", and stoi stops at the newline after the number.
    const int ksfd = std::stoi(out.substr(out.find("KSFD PID: ") + 10));

    // The signal goes to the module alone, yet the archiver must reach state T as well.
    ASSERT_EQ(kill(module.pid, SIGTSTP), 0);
    EXPECT_TRUE(eventually_contains(testprog_log(), " put on pause"));
    // The handler may log before the archiver has taken its stop signal.
    EXPECT_TRUE(eventually_state(ksfd, [](char st) { return st == 'T'; })) << "the archiver is stopped too";

    ASSERT_EQ(kill(module.pid, SIGCONT), 0);
    EXPECT_TRUE(eventually_contains(testprog_log(), " continue working"));
    EXPECT_TRUE(eventually_state(ksfd, [](char st) { return st != 'T'; })) << "the archiver runs again";

    // After SIGTERM the module exits with 17, logs its PID and still calls release.
    ASSERT_EQ(kill(module.pid, SIGTERM), 0);
    EXPECT_EQ(wait_for(module), 17);
    EXPECT_THAT(read_text(root / "calls"), HasSubstr("release"));
    EXPECT_THAT(read_text(testprog_log()), HasSubstr("Module was terminated. PID: " + std::to_string(module.pid)));
    // The archiver is not the test's child, so it may linger as a zombie; a zombie or a vanished
    // /proc entry both count as gone.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        const char state = process_state(ksfd);
        gone = state == '?' || state == 'Z';
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the archiver was terminated";
}

TEST_F(GuardsProgramTest, ConfigurationUpgrade) {
    const fs::path tpl = root / "etc/new.conf";
    write_text(tpl, "# endpoint\nidentity_url https://x\ntimeout 30\n");
    // A template path wrapped in colons is accepted and rewritten in place. The form below, with a
    // leading field and no closing colon, is rejected with exit code 1.
    EXPECT_EQ(run(KESTREL_PROGRAM, {"-u", ":" + tpl.string() + ":"}), 0);
    // The module's mandatory key gets an empty value; its optional one is left out.
    EXPECT_THAT(read_text(tpl), HasSubstr("#timeout 30\n#\n# Variables value\nidentity_url \n"));
    EXPECT_THAT(read_text(tpl), ::testing::Not(HasSubstr("\ntimeout")));
    EXPECT_EQ(run(KESTREL_PROGRAM, {"-u", "a:" + tpl.string()}), 1);
    EXPECT_THAT(read_text(root / "run.err"), HasSubstr("Incorrect configuration file format"));
}

TEST_F(GuardsProgramTest, ListingNeedsTheTaskSecretOfItsPartFilename) {
    // Without a task secret file for abc, start-up fails with 14.
    EXPECT_EQ(run(KESTREL_PROGRAM, {"-l", "-F", "abc"}), 14);
    write_text(root / "var/tasks/task_secret_abc", "secret\n");
    // Start-up passes; the missing module configuration is what stops it now.
    EXPECT_EQ(run(KESTREL_PROGRAM, {"-l", "-F", "abc"}), 2);
}

TEST_F(GuardsProgramTest, TaskWithClientDefinedStoragesIsRefused) {
    // A storage record of type 1 makes the backup refuse with 14. A text that is not a record is
    // ignored, and the backup succeeds.
    write_task_storages("5", "{\"id\":1,\"method\":{\"local-directory\":\"/b\"}}\n");
    auto args = backup_args("refused");
    args.insert(args.end(), {"-T", "5"});
    EXPECT_EQ(run(KESTREL_TESTPROG, args), 14);
    EXPECT_THAT(read_text(testprog_log()), HasSubstr("The module doesn't support client defined storage type: 1"));

    write_task_storages("6", "not a record\n");
    args = backup_args("accepted");
    args.insert(args.end(), {"-T", "6"});
    EXPECT_EQ(run(KESTREL_TESTPROG, args), 0) << read_text(root / "run.err");
}

TEST_F(GuardsProgramTest, StorageRequests) {
    // Deletion from a default-type storage succeeds and logs its type and archive; an ftp storage
    // is refused with 12.
    EXPECT_EQ(run(KESTREL_TESTPROG, {"--delete_from_client_defined_storage", R"({"x":"default:3@arch"})"}), 0);
    EXPECT_THAT(read_text(testprog_log()), HasSubstr("Type: 3 arch"));
    EXPECT_EQ(run(KESTREL_TESTPROG, {"--delete_from_client_defined_storage", R"({"x":"ftp:1@arch"})"}), 12);
    // Verification against an s3 storage is refused with 12, and standard error names the storage.
    EXPECT_EQ(run(KESTREL_TESTPROG, {"--verify_in_client_defined_storage", "--esign",
                                     R"({"archive_name":"s3:1@b/a","archive_sign":"00","snapshot_sign":"00"})"}),
              12);
    EXPECT_THAT(read_text(root / "run.err"), HasSubstr(": unsupported client defined storage here: s3:1@b/a"));
}

}  // namespace
