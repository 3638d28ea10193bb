// Signal handling of a module process with an archiver child: pause and
// continue reach the archiver, a shutdown stops it, and the main thread
// cleans up at a safe point and exits 17. Nothing runs inside a handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "framework/signal_handler.h"
#include "guards_test_support.h"
#include "utils/poll_wait.h"
#include "utils/process.h"
#include "utils/shutdown.h"

using namespace kestrel::module;
using guards_test::read_file;

namespace {

int archiver_log_fd = -1;

// Async-signal-safe record of a signal the archiver stand-in received.
void record_signal(int signal) {
    const char* text = signal == SIGTSTP ? "TSTP\n" : signal == SIGCONT ? "CONT\n" : "TERM\n";
    (void)!write(archiver_log_fd, text, std::strlen(text));
    if (signal == SIGTERM) _exit(0);
}

// Waits (bounded) until `file` contains `text`.
bool eventually_contains(const std::filesystem::path& file, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
        if (read_file(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void append(const std::filesystem::path& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

}  // namespace

class SignalHandler : public guards_test::RootTest {
protected:
    std::filesystem::path module_log() const { return root_ / "module.log"; }
    std::filesystem::path archiver_log() const { return root_ / "archiver.log"; }
    std::filesystem::path events() const { return root_ / "events"; }

    struct Module {
        pid_t pid = -1;
        pid_t worker = 0;  ///< thread id of a worker thread of the module
    };

    /// Forks a module process that blocks the signals as main does, starts
    /// the handler and a worker thread (which takes its own signals as the
    /// command readers do), then idles at safe points: a cloud wait. With
    /// `with_archiver` an archiver child in a group of its own records its
    /// signals. `clean_up` is the module's clean-up; `busy` runs once before
    /// the idling, away from any safe point. Returns once all is in place.
    Module start_module(bool with_archiver, std::function<void()> clean_up = {},
                        std::function<void()> busy = {}) {
        int ready[2];
        if (pipe(ready) != 0) return {};
        const pid_t module = fork();
        if (module == 0) {
            close(ready[0]);
            KsLogStream::reset_for_tests();
            KsLogStream::read_config_ = false;
            KsLogStream::set_global_log_level(KsLogLvl::Debug);
            KsLogStream::set_default_loggers(KsDestination::File(module_log().string()));
            pid_t archiver = 0;
            if (with_archiver) {
                archiver = fork();
                if (archiver == 0) {
                    setpgid(0, 0);
                    archiver_log_fd = open(archiver_log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                    std::signal(SIGTSTP, record_signal);
                    std::signal(SIGCONT, record_signal);
                    std::signal(SIGTERM, record_signal);
                    (void)!write(ready[1], "a", 1);
                    for (;;) pause();
                }
                setpgid(archiver, archiver);
                kestrel::shutdown::add_group(archiver);
                kestrel::shutdown::set_archiver_group(archiver);
                kestrel::shutdown::set_archiver_pid(archiver);
            }
            KsModuleSignalHandler::block_handled_signals();
            const std::string mark = events().string();
            static std::unique_ptr<KsModuleSignalHandler> handler = KsModuleSignalHandler::init(
                {[mark, clean_up] {
                     if (clean_up) clean_up();
                     append(mark, "released");
                 },
                 [] { return std::vector<std::string>{"snapshot snap-1", "volume vol-2"}; }});
            static std::atomic<pid_t> worker{0};
            std::thread([] {
                worker = static_cast<pid_t>(syscall(SYS_gettid));
                for (;;) {
                    kestrel::shutdown::take_thread_signals();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }).detach();
            while (worker == 0) std::this_thread::yield();
            const pid_t tid = worker;
            (void)!write(ready[1], &tid, sizeof(tid));
            std::raise(SIGPIPE);  // ignored
            (void)!write(ready[1], "m", 1);
            if (busy) busy();
            for (;;) kestrel::PollWait::sleep();
        }
        close(ready[1]);
        Module started{module, 0};
        char byte;
        if (with_archiver) (void)!read(ready[0], &byte, 1);
        (void)!read(ready[0], &started.worker, sizeof(started.worker));
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        started_.push_back(module);
        return started;
    }

    // A module a failed assertion left running is not left behind.
    void TearDown() override {
        for (const pid_t pid : started_) {
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        guards_test::RootTest::TearDown();
    }
    std::vector<pid_t> started_;

    static int exit_code(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
};

TEST_F(SignalHandler, PauseAndContinueReachTheArchiverAndTermEndsWith17) {
    const pid_t module = start_module(true).pid;
    ASSERT_GT(module, 0);

    ASSERT_EQ(kill(module, SIGTSTP), 0);
    EXPECT_TRUE(eventually_contains(archiver_log(), "TSTP\n"));
    EXPECT_TRUE(eventually_contains(module_log(), "Module pid: " + std::to_string(module) + " put on pause"));

    ASSERT_EQ(kill(module, SIGCONT), 0);
    EXPECT_TRUE(eventually_contains(module_log(), "Module pid: " + std::to_string(module) + " continue working"));
    EXPECT_TRUE(eventually_contains(archiver_log(), "TSTP\nCONT\n"));

    ASSERT_EQ(kill(module, SIGTERM), 0);
    EXPECT_EQ(exit_code(module), 17);
    // Nobody here waits for this archiver as the module's own command reader
    // does: it may write after the module is gone.
    EXPECT_TRUE(eventually_contains(archiver_log(), "TSTP\nCONT\nTERM\n"));
    EXPECT_EQ(read_file(events()), "released\n");
    EXPECT_NE(read_file(module_log()).find("Module was terminated. PID: " + std::to_string(module)),
              std::string::npos);
}

TEST_F(SignalHandler, WithoutArchiverOnlyTheModulePausesAndInterruptStillEndsWith17) {
    const pid_t module = start_module(false).pid;
    ASSERT_GT(module, 0);
    ASSERT_EQ(kill(module, SIGTSTP), 0);
    EXPECT_TRUE(eventually_contains(module_log(), " put on pause"));
    ASSERT_EQ(kill(module, SIGCONT), 0);
    EXPECT_TRUE(eventually_contains(module_log(), " continue working"));
    // No children: the module must not terminate itself on the way out.
    ASSERT_EQ(kill(module, SIGINT), 0);
    EXPECT_EQ(exit_code(module), 17);
    EXPECT_NE(read_file(module_log()).find("Module was terminated. PID: "), std::string::npos);
}

// A signal sent to one thread alone (tgkill) stays pending there while the
// thread blocks it; the module must take it all the same.
TEST_F(SignalHandler, SignalToOneThreadEndsTheModuleAsWell) {
    for (const bool to_worker : {true, false}) {
        SCOPED_TRACE(to_worker ? "worker thread" : "main thread");
        std::filesystem::remove(events());
        const Module module = start_module(false);
        ASSERT_GT(module.pid, 0);
        ASSERT_GT(module.worker, 0);
        ASSERT_EQ(syscall(SYS_tgkill, module.pid, to_worker ? module.worker : module.pid, SIGTERM), 0);
        EXPECT_EQ(exit_code(module.pid), 17);
        EXPECT_EQ(read_file(events()), "released\n");
    }
}

// No code runs in signal context for the handled signals: their disposition
// stays the default and every thread blocks them, so a main thread in the
// middle of malloc (the allocator's lock held) is never interrupted. The
// busy stretch below finishes before the clean-up begins.
TEST_F(SignalHandler, NothingRunsInsideAHandler) {
    const std::string mark = events().string();
    const Module module = start_module(
        false, {},
        [mark] {
            sigset_t blocked;
            pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
            std::thread([&blocked] { pthread_sigmask(SIG_BLOCK, nullptr, &blocked); }).join();
            struct sigaction action {};
            sigaction(SIGTERM, nullptr, &action);
            const bool default_disposition = action.sa_handler == SIG_DFL;
            append(mark, std::string("blocked ") + (sigismember(&blocked, SIGTERM) && sigismember(&blocked, SIGTSTP)
                                                        ? "yes"
                                                        : "no") +
                             ", handler " + (default_disposition ? "none" : "installed"));
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
            while (std::chrono::steady_clock::now() < until) std::free(std::malloc(64));
            append(mark, "busy done");
        });
    ASSERT_GT(module.pid, 0);
    ASSERT_EQ(kill(module.pid, SIGTERM), 0);
    EXPECT_EQ(exit_code(module.pid), 17);
    EXPECT_EQ(read_file(events()), "blocked yes, handler none\nbusy done\nreleased\n");
}

// A second SIGTERM during the clean-up is logged and neither restarts nor
// cuts it; when the clean-up's time runs out, what is left is logged one
// object a line and the module still ends with 17.
TEST_F(SignalHandler, SecondSignalAndTheCleanUpDeadline) {
    const std::string mark = events().string();
    const Module module = start_module(
        false,
        [mark] {
            append(mark, "clean-up begins");
            // A wait for an object that never settles: only the deadline ends it.
            (void)kestrel::PollWait::until([] { return false; });
        },
        [] { kestrel::shutdown::set_limit(std::chrono::seconds(2)); });
    ASSERT_GT(module.pid, 0);
    ASSERT_EQ(kill(module.pid, SIGTERM), 0);
    ASSERT_TRUE(eventually_contains(events(), "clean-up begins"));
    ASSERT_EQ(kill(module.pid, SIGTERM), 0);
    EXPECT_EQ(exit_code(module.pid), 17);
    EXPECT_EQ(read_file(events()), "clean-up begins\nreleased\n");
    const std::string log = read_file(module_log());
    EXPECT_NE(log.find("Signal 15 received again: the clean-up already runs and goes on"), std::string::npos) << log;
    EXPECT_NE(log.find("Left behind: snapshot snap-1"), std::string::npos) << log;
    EXPECT_NE(log.find("Left behind: volume vol-2"), std::string::npos) << log;
    EXPECT_NE(log.find("Module was terminated. PID: "), std::string::npos) << log;
}

// After a fault nothing is cleaned up over the network: the handler only
// ends the child process groups, and the fault takes its course.
TEST_F(SignalHandler, FaultOnlyEndsTheChildGroups) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t module = fork();
    if (module == 0) {
        close(ready[0]);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        static auto handler = KsModuleSignalHandler::init({[] { _exit(3); }, {}});
        int fd = -1, error = 0;
        const pid_t child = ks_utils_common::start_in_own_group("exec sleep 60", fd, error);
        (void)!write(ready[1], &child, sizeof(child));
        std::raise(SIGSEGV);
        _exit(4);
    }
    close(ready[1]);
    pid_t child = 0;
    ASSERT_EQ(read(ready[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
    close(ready[0]);
    EXPECT_EQ(exit_code(module), 1000 + SIGSEGV);
    // The child, reparented, is killed: gone or a zombie.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
        gone = stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

// A main thread that never reaches a safe point again: with nothing to
// undo it is not waited for; with objects to remove it is, until the
// clean-up's limit and the grace. Either way a child group that ignores
// SIGTERM is killed before the process ends.
TEST_F(SignalHandler, MainThreadAwayFromSafePoints) {
    struct Case {
        bool holding;
        const char* logged;
    };
    for (const Case c : {Case{false, "the module ends without waiting for a safe point"},
                         Case{true, "objects it made may be left in the cloud"}}) {
        SCOPED_TRACE(c.logged);
        std::filesystem::remove(events());
        std::filesystem::remove(module_log());
        const std::string mark = events().string();
        const bool holding = c.holding;
        const Module module = start_module(false, {}, [mark, holding] {
            kestrel::shutdown::set_limit(std::chrono::seconds(1));
            kestrel::shutdown::set_holding(kestrel::shutdown::Holding::cloud_objects, holding);
            int fd = -1, error = 0;
            const pid_t child = ks_utils_common::start_in_own_group("trap '' TERM; exec sleep 60", fd, error);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trap is set
            append(mark, std::to_string(child));
            for (;;) pause();  // the handled signals are blocked here: no safe point ever
        });
        ASSERT_GT(module.pid, 0);
        ASSERT_TRUE(eventually_contains(events(), "\n"));
        const pid_t child = std::stoi(read_file(events()));
        ASSERT_EQ(kill(module.pid, SIGTERM), 0);
        EXPECT_EQ(exit_code(module.pid), 17);
        const std::string log = read_file(module_log());
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
        EXPECT_TRUE(stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z") << "the child still runs";
        if (!stat.empty()) kill(child, SIGKILL);
    }
}

TEST_F(SignalHandler, ShutdownCleanUpByOperation) {
    const auto directory = root_ / "restore-dir";
    struct Case {
        int operation;
        bool released;
        bool directory_removed;
        bool reference_removed;
    };
    const Case cases[] = {
        {9, true, false, false},  {10, true, false, false}, {12, true, false, false}, {13, true, false, false},
        {11, false, true, false}, {14, false, false, true}, {1, false, false, false}, {3, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        guards_test::write_file(directory / "part", "data");
        bool released = false, reference_removed = false;
        handle_shutdown_signal(
            c.operation, [&] { return released = true; }, directory.string(), [&] { reference_removed = true; });
        EXPECT_EQ(released, c.released);
        EXPECT_EQ(!std::filesystem::exists(directory), c.directory_removed);
        EXPECT_EQ(reference_removed, c.reference_removed);
    }
    EXPECT_TRUE(logged("Remove temporary operation directory: " + directory.string()));
}

TEST(SignalHandlerHelpers, NoArchiverNoSignal) { EXPECT_FALSE(send_signal_to_ksfd(0, SIGTSTP)); }

TEST(SignalHandlerHelpers, ChildPidsListsDirectChildrenOnly) {
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    const auto children = child_pids(getpid());
    EXPECT_NE(std::find(children.begin(), children.end(), child), children.end());
    EXPECT_EQ(std::find(children.begin(), children.end(), getpid()), children.end());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
