// Shell commands, signals and the termination of process trees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "utils/process.h"
#include "utils/shell_word.h"

namespace fs = std::filesystem;
using ks_utils_common::execute_command;

namespace {

// Starts /bin/sh -c `script` as a child of the test.
pid_t spawn_shell(const std::string& script) {
    // The child runs /bin/sh and exits with 127 if the exec fails, the shell's own not-found code.
    // The caller must reap the pid with wait_status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Lists only the direct children of pid by running ps. The list is empty when ps fails or finds
// none.
std::vector<int> children_of(int pid) {
    std::string out;
    std::vector<int> pids;
    if (execute_command("ps -o pid= --ppid=" + std::to_string(pid), out) != 0) return pids;
    std::istringstream in(out);
    for (int child; in >> child;) pids.push_back(child);
    return pids;
}

// Tries up to 500 times at 10 ms, so it gives up after about five seconds.
template <typename F>
bool eventually(F condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waiting until comm reads "sleep" ensures the shell has already exec'd, so a signal reaches sleep
// with any trap already inherited. The name is empty once the process is gone.
std::string comm_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Reaps the child. The status stays 0 if waitpid fails.
int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(ExecuteCommand, JoinsStderrAndAppends) {
    std::string out = "before|";
    EXPECT_EQ(execute_command("sh -c 'echo out; echo err >&2'", out), 0);
    EXPECT_EQ(out, "before|out\nerr\n");
}

// Death by a signal comes back as 128 plus the signal number, whether the process was killed
// itself or its shell passed that status on.
TEST(ExecuteCommand, ExitCodesAndSignals) {
    struct Case {
        const char* command;
        int code;
    };
    for (const Case c : {Case{"true", 0}, Case{"exit 3", 3}, Case{"exit 255", 255}, Case{"no_such_cmd_xyz", 127},
                         Case{"kill -TERM $$", 128 + SIGTERM}, Case{"kill -KILL $$", 128 + SIGKILL},
                         Case{"sh -c 'kill -SEGV $$'", 128 + SIGSEGV}}) {
        std::string out;
        EXPECT_EQ(execute_command(c.command, out), c.code) << c.command;
    }
}

TEST(ExecuteCommand, ReadsLongAndBinaryOutputWhole) {
    std::string out;
    // 5000 NUL bytes followed by 3000 'x' characters: all 8000 bytes must arrive, with no NUL
    // cutting the text short.
    ASSERT_EQ(execute_command("head -c 5000 /dev/zero; printf 'x%.0s' $(seq 3000)", out), 0);
    ASSERT_EQ(out.size(), 8000u);
    EXPECT_EQ(out.find_first_not_of('\0'), 5000u);
    EXPECT_EQ(out.find_first_not_of('x', 5000), std::string::npos);
}

// Alive and not a zombie: a reaped-later child of init does not count.
bool running(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A command past its deadline ends with its whole group, also a child that
// ignores SIGTERM and a shell that closed its output and goes on.
TEST(ExecuteCommand, DeadlineEndsTheWholeGroup) {
    // A cap of 0 keeps all output, as the append_tail case with cap 0 shows.
    const ks_utils_common::ChildBounds one_second{std::chrono::seconds(1), 0};
    // In the first command, sleep inherits the ignored SIGTERM and can only end by a harder
    // signal. In the second, the shell closes its output, so end of output does not mean the
    // command ended. Each command echoes the sleeper's pid first.
    for (const char* command :
         {"trap '' TERM; sleep 60 & echo $!; wait", "sleep 60 >/dev/null 2>&1 & echo $!; exec >&- 2>&-; wait"}) {
        SCOPED_TRACE(command);
        std::string out;
        EXPECT_EQ(execute_command(command, out, one_second), ks_utils_common::deadline_exit_code);
        ASSERT_FALSE(out.empty());
        const int sleeper = std::stoi(out);
        EXPECT_TRUE(eventually([&] { return !running(sleeper); }));
    }
    std::string out;
    // A command that ends before its deadline keeps its own exit code.
    EXPECT_EQ(execute_command("exit 4", out, one_second), 4);
}

TEST(ExecuteCommand, OutputCapKeepsTheTail) {
    std::string out = "earlier output|";
    // A cap of 16 keeps only the last 16 bytes: "98\n" (3) + "99999\n" (6) + "100000\n" (7). The
    // text that was in out before also falls away.
    ASSERT_EQ(execute_command("seq 100000", out, {std::chrono::seconds(60), 16}), 0);
    EXPECT_EQ(out, "98\n99999\n100000\n");

    struct Case {
        const char* before;
        const char* piece;
        std::size_t cap;
        const char* after;
    };
    // Cases: a cap of 0 keeps everything; a cap of 4 drops the front of the old text; a piece
    // longer than the cap keeps only its own tail; and an exact fit of 3 drops nothing.
    for (const Case c : {Case{"abc", "de", 0, "abcde"}, Case{"abc", "de", 4, "bcde"}, Case{"abc", "defgh", 3, "fgh"},
                         Case{"ab", "c", 3, "abc"}}) {
        std::string text = c.before;
        ks_utils_common::append_tail(text, c.piece, c.cap);
        EXPECT_EQ(text, c.after) << c.before << "+" << c.piece << "/" << c.cap;
    }
}

TEST(SendSignal, ReachesOnlyExistingPositivePids) {
    // send_signal prints a line per signal sent. The expected output holds only the child's line,
    // so the other calls here print nothing.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ks_utils_common::send_signal(0, SIGTERM));
    // -1 would address every process we may signal; signal 0 keeps a failure harmless.
    EXPECT_FALSE(ks_utils_common::send_signal(-1, 0));

    // The pid is reaped before it is signalled, so it no longer names a process.
    const pid_t gone = spawn_shell("exit 0");
    wait_status(gone);
    EXPECT_FALSE(ks_utils_common::send_signal(gone, SIGTERM));

    // Because of exec, the pid is sleep itself. The default action of SIGUSR1 ends it, which the
    // wait status proves.
    const pid_t child = spawn_shell("exec sleep 30");
    EXPECT_TRUE(ks_utils_common::send_signal(child, SIGUSR1));
    const int status = wait_status(child);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
    EXPECT_EQ(printed, "sent signal " + std::to_string(SIGUSR1) + " to the process: " + std::to_string(child) + "\n");
}

TEST(SynchronousTerminate, KillsWhatIgnoresTerm) {
    // synchronous_terminate must go on to SIGKILL here, since the sleep inherited the ignored
    // SIGTERM.
    const pid_t child = spawn_shell("trap '' TERM; exec sleep 30");
    ASSERT_TRUE(eventually([&] { return comm_of(child) == "sleep"; }));
    EXPECT_TRUE(ks_utils_common::synchronous_terminate(child));
    const int status = wait_status(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(SynchronousTerminate, MissingProcess) {
    const pid_t gone = spawn_shell("exit 0");
    wait_status(gone);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ks_utils_common::synchronous_terminate(gone));
    EXPECT_FALSE(ks_utils_common::synchronous_terminate(0));
    // Only the reaped pid produces a message; pid 0 returns false silently.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Process with pid:" + std::to_string(gone) + " does not exist\n");
}

TEST(KillChilds, SignalsOnlyTheLeaf) {
    const kestrel_test::ScratchDir scratch("ks_kill_childs_");
    const fs::path leaf_status = scratch.path() / "leaf_status";
    // parent -> child shell -> sleep; the child records how the sleep ended and
    // the parent exits with the child's status.
    const pid_t parent = spawn_shell("sh -c 'sleep 30; echo $? > \"$1\"' child " +
                                     kestrel::as_shell_word(leaf_status.string()) + " & wait $!");
    // The shells fork asynchronously, so the test polls until exactly one child and one grandchild
    // exist.
    int child = 0;
    int leaf = 0;
    ASSERT_TRUE(eventually([&] {
        const auto children = children_of(parent);
        if (children.size() != 1) return false;
        const auto grandchildren = children_of(children[0]);
        if (grandchildren.size() != 1) return false;
        child = children[0];
        leaf = grandchildren[0];
        return true;
    }));

    testing::internal::CaptureStdout();
    ks_utils_common::kill_childs(parent);
    const std::string printed = testing::internal::GetCapturedStdout();

    // The parent exits with 0 only if the child shell was not signalled and ran its echo.
    const int status = wait_status(parent);
    ASSERT_TRUE(WIFEXITED(status)) << "parent was signalled";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child shell was signalled";
    std::ifstream in(leaf_status);
    std::string leaf_code;
    std::getline(in, leaf_code);
    // The child shell's $? after the sleep is 128 + SIGTERM, showing that only the leaf got
    // SIGTERM.
    EXPECT_EQ(leaf_code, std::to_string(128 + SIGTERM));
    EXPECT_EQ(printed, "PID was terminated: " + std::to_string(leaf) + "\n");
    // The child shell cannot exec the sleep, since its echo follows, so the leaf is a separate
    // process.
    EXPECT_NE(child, leaf);
}

TEST(KillChilds, ProcessWithoutChildrenIsTerminated) {
    const pid_t lone = spawn_shell("exec sleep 30");
    ASSERT_TRUE(eventually([&] { return comm_of(lone) == "sleep"; }));
    testing::internal::CaptureStdout();
    ks_utils_common::kill_childs(lone);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PID was terminated: " + std::to_string(lone) + "\n");
    const int status = wait_status(lone);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(KillChilds, OwnTreeReportsOnlyRealLeaves) {
    // The shutdown path calls kill_childs(getpid()); the ps run it starts is a
    // child of the caller too and must not be reported as a failed termination.
    const kestrel_test::ScratchDir scratch("ks_kill_own_");
    const fs::path out_path = scratch.path() / "out";
    // The forked process plays the module, running kill_childs on itself. The output file first
    // holds the sleeper's pid, then whatever kill_childs prints.
    const pid_t module = ::fork();
    if (module == 0) {
        const pid_t sleeper = spawn_shell("exec sleep 30");
        eventually([&] { return comm_of(sleeper) == "sleep"; });
        std::ofstream(out_path) << sleeper << "\n";
        // Append mode puts the printed lines after the pid line.
        std::FILE* out = std::fopen(out_path.c_str(), "a");
        ::dup2(::fileno(out), STDOUT_FILENO);
        ks_utils_common::kill_childs(::getpid());
        // The flush is needed because _exit does not flush C++ streams.
        std::cout.flush();
        ::_exit(0);
    }
    ASSERT_TRUE(WIFEXITED(wait_status(module)));
    std::ifstream in(out_path);
    std::string sleeper;
    std::getline(in, sleeper);
    std::stringstream rest;
    rest << in.rdbuf();
    // Only the sleeper is reported; the ps child does not appear.
    EXPECT_EQ(rest.str(), "PID was terminated: " + sleeper + "\n");
}
