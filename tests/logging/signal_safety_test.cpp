// Statements from a signal handler that interrupts the same thread's logging.
// Each scenario runs in a child process with an alarm, so a deadlock fails the
// test instead of hanging it.
#include "log_test_support.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace kestrel_test;

namespace {

std::atomic<int> handled{0};

void logging_handler(int) {
    KS_LOG(KsLogLvl::Info) << "handler " << handled.load() << "\n";
    KS_LOG(KsLogLvl::Error) << "handler error";
    handled.fetch_add(1);
}

void install_handler() {
    struct sigaction action {};
    action.sa_handler = logging_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
}

// Appends to a file and, once asked, raises the signal in the middle of its
// write, that is with its own mutex held.
class RaisingLogger : public KsDestination::KsLogger {
public:
    explicit RaisingLogger(std::string path) : file_(std::move(path)) {}
    int write_log_impl(const std::string& text) override {
        if (raise_next.exchange(false)) std::raise(SIGUSR1);
        return file_.write_log_impl(text);
    }
    static inline std::atomic<bool> raise_next{false};

private:
    KsDestination::FileLogger file_;
};

// Names the parent's root to the death test's child.
constexpr const char* parent_root_variable = "KS_SIGNAL_SAFETY_TEST_ROOT";

// The death test's child runs this fixture again in a process of its own and
// ends without a TearDown: it works in its parent's root, which the parent
// removes, also when the child dies by the alarm.
class SignalSafetyTest : public LogRootTest {
protected:
    void SetUp() override {
        if (const char* parent = std::getenv(parent_root_variable)) {
            root_ = parent;
            ::setenv("KESTREL_ROOT", root_.c_str(), 1);
            KsLogStream::reset_for_tests();
        } else {
            LogRootTest::SetUp();
            ::setenv(parent_root_variable, root_.c_str(), 1);
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        write_config("Info");
    }
    void TearDown() override {
        ::unsetenv(parent_root_variable);
        LogRootTest::TearDown();
    }
    std::string path(const char* name) const { return (root_ / "log" / name).string(); }
};

TEST_F(SignalSafetyTest, HandlerInterruptingAWriteDropsItsMessageInsteadOfDeadlocking) {
    EXPECT_EXIT(
        {
            ::alarm(20);
            install_handler();
            KsLogStream::set_default_loggers(std::make_unique<RaisingLogger>(path("a.log")),
                                             KsDestination::File(path("b.log")));
            RaisingLogger::raise_next = true;
            KS_LOG(KsLogLvl::Info) << "interrupted\n";
            std::raise(SIGUSR1);  // outside any write: logged normally
            KS_LOG(KsLogLvl::Info) << "after\n";
            const std::string expected =
                "Info: interrupted\nInfo: handler 1\n\033[1;31mError: handler error\033[0m\nInfo: after\n";
            const std::string a = strip_stamps(read_file(path("a.log")));
            const std::string b = strip_stamps(read_file(path("b.log")));
            std::fprintf(stderr, "handled %d\na.log [%s]\nb.log [%s]\n", handled.load(), a.c_str(), b.c_str());
            std::_Exit(handled == 2 && a == expected && b == expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SignalSafetyTest, SignalsFiredDuringHeavyLoggingNeitherDeadlockNorTearLines) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator refills its per-thread cache under a lock; a
    // handler that allocates while the interrupted code holds it hangs,
    // whatever the logger does.
    GTEST_SKIP() << "allocation in a signal handler is not safe under AddressSanitizer";
#endif
    EXPECT_EXIT(
        {
            ::alarm(300);
            install_handler();
            const std::string out = path("stdout");
            std::fflush(stdout);  // the test framework's own buffered lines
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
            const int saved_err = ::dup(STDERR_FILENO);
            ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
            KsLogStream::set_default_loggers(KsDestination::File(path("all.log")), KsDestination::Stdout());
            KsLogStream::set_log_level_logger(KsLogLvl::Error, KsDestination::File(path("all.log")),
                                              KsDestination::Stderr());

            // Warm the allocator's per-thread caches first: once the loop's
            // allocations come from them, an interrupted allocation holds no
            // lock the handler's statement needs.
            for (int i = 0; i < 100; ++i) KS_LOG(KsLogLvl::Info) << "main warm-up " << i << "\n";

            std::atomic<bool> done{false};
            const pthread_t target = ::pthread_self();
            // Next signal only once the last one was handled, after a varying
            // pause: lands at arbitrary points of the loop without starving it.
            std::thread firer([&] {
                for (unsigned pause = 7; !done; pause = pause * 37 % 101) {
                    const int before = handled.load();
                    ::pthread_kill(target, SIGUSR1);
                    while (!done && handled.load() == before) std::this_thread::yield();
                    std::this_thread::sleep_for(std::chrono::microseconds(10 + pause));
                }
            });
            const int statements = 20000;
            for (int i = 0; i < statements; ++i) {
                KS_LOG(KsLogLvl::Info) << "main " << i << "\n";
                if (i % 10 == 0) KS_LOG(KsLogLvl::Error) << "main error " << i;
            }
            done = true;
            firer.join();
            ::dup2(saved_err, STDERR_FILENO);

            static const std::regex whole(
                R"(\[.{19}\] (Info: (main|main warm-up|handler) \d+|\x1b\[1;31mError: (main|handler) error( \d+)?\x1b\[0m))");
            auto well_formed = [](const std::string& line) {
                if (std::regex_match(line, whole)) return true;
                std::fprintf(stderr, "torn line [%s]\n", line.c_str());
                return false;
            };
            int main_lines = 0;
            bool intact = true;
            for (const auto& line : split_lines(read_file(path("all.log")))) {
                intact = intact && well_formed(line);
                main_lines += line.find("main") != std::string::npos;
            }
            for (const auto& line : split_lines(read_file(out))) intact = intact && well_formed(line);
            std::fprintf(stderr, "handled %d, main lines %d\n", handled.load(), main_lines);
            std::_Exit(intact && handled > 0 && main_lines == 100 + statements + statements / 10 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
