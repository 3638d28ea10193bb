// Signal handling of a module process with an archiver child: pause and
// continue reach the archiver, a shutdown stops it, cleans up and exits 17.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "framework/signal_handler.h"
#include "guards_test_support.h"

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

}  // namespace

class SignalHandler : public guards_test::RootTest {
protected:
    std::filesystem::path module_log() const { return root_ / "module.log"; }
    std::filesystem::path archiver_log() const { return root_ / "archiver.log"; }
    std::filesystem::path cleanup_mark() const { return root_ / "cleanup"; }

    /// Forks a module process that installs the handler and then idles;
    /// with `with_archiver` it first starts an archiver child that records
    /// its signals. Returns once everything is in place.
    pid_t start_module(bool with_archiver) {
        int ready[2];
        if (pipe(ready) != 0) return -1;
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
                    archiver_log_fd = open(archiver_log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                    std::signal(SIGTSTP, record_signal);
                    std::signal(SIGCONT, record_signal);
                    std::signal(SIGTERM, record_signal);
                    (void)!write(ready[1], "a", 1);
                    for (;;) pause();
                }
            }
            static std::atomic<bool> paused{false};
            const std::string mark = cleanup_mark().string();
            static std::unique_ptr<KsModuleSignalHandler> handler = KsModuleSignalHandler::init(
                {[mark] { guards_test::write_file(mark, "released"); },
                 [archiver](int signal) { return send_signal_to_ksfd(archiver, signal); },
                 [] { set_to_pause(paused); }, [] { continue_working(paused); }});
            std::raise(SIGPIPE);  // ignored
            (void)!write(ready[1], "m", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char byte;
        for (int expected = with_archiver ? 2 : 1; expected > 0; --expected) (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        return module;
    }

    static int exit_code(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
};

TEST_F(SignalHandler, PauseAndContinueReachTheArchiverAndTermEndsWith17) {
    const pid_t module = start_module(true);
    ASSERT_GT(module, 0);

    ASSERT_EQ(kill(module, SIGTSTP), 0);
    EXPECT_TRUE(eventually_contains(archiver_log(), "TSTP\n"));
    EXPECT_TRUE(eventually_contains(module_log(), "Module pid: " + std::to_string(module) + " put on pause"));

    ASSERT_EQ(kill(module, SIGCONT), 0);
    EXPECT_TRUE(eventually_contains(module_log(), "Module pid: " + std::to_string(module) + " continue working"));
    EXPECT_TRUE(eventually_contains(archiver_log(), "TSTP\nCONT\n"));

    ASSERT_EQ(kill(module, SIGTERM), 0);
    EXPECT_EQ(exit_code(module), 17);
    EXPECT_EQ(read_file(archiver_log()), "TSTP\nCONT\nTERM\n");
    EXPECT_EQ(read_file(cleanup_mark()), "released");
    EXPECT_NE(read_file(module_log()).find("Module was terminated. PID: " + std::to_string(module)),
              std::string::npos);
}

TEST_F(SignalHandler, WithoutArchiverOnlyTheModulePausesAndInterruptStillEndsWith17) {
    const pid_t module = start_module(false);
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

TEST_F(SignalHandler, DestructionRestoresTheDefaults) {
    {
        auto handler = KsModuleSignalHandler::init({});
        EXPECT_NE(KsModuleSignalHandler::module_ptr_, nullptr);
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        EXPECT_EQ(action.sa_handler, &KsModuleSignalHandler::sigpipe_handler);
    }
    EXPECT_EQ(KsModuleSignalHandler::module_ptr_, nullptr);
    for (const int signal : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        EXPECT_EQ(action.sa_handler, SIG_DFL) << signal;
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
