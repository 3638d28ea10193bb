// SIGTERM through the real program where a handler used to hang or work for
// long: an answer the cloud holds open, a snapshot that never settles, a
// signal sent to one thread alone. The module ends with 17 and leaves nothing
// in the cloud, or logs what it had to leave once its clean-up time ran out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "openstack_backup_fixture.h"
#include "utils/scope_exit.h"

namespace {

namespace fs = std::filesystem;
using kestrel_test::OpenstackBackupProgram;
using ::testing::HasSubstr;
using ::testing::Not;

class OpenstackShutdown : public OpenstackBackupProgram {
protected:
    /// Starts a backup of `server` and waits until the cloud has seen a
    /// request `method` whose path ends with `tail` (any snapshot id for
    /// "/snapshots/*"). Returns the module's pid, or -1.
    int start_and_reach(kestrel_test::DeviceHarness::Running& running, const std::string& method, const std::string& tail) {
        for (int i = 0; i < 3000; ++i) {
            for (const auto& r : cloud_->requests()) {
                const std::string path(r.at("path").as_string());
                const bool any_snapshot = tail == "/snapshots/*" && path.find("/snapshots/") != std::string::npos;
                if (r.at("method").as_string() == method && (any_snapshot || path.ends_with(tail))) {
                    const std::string output = running.output();
                    const auto at = output.find("MODULE PID:");
                    return at == std::string::npos ? -1 : std::stoi(output.substr(at + 11));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    /// Whether `pid` exists and is not a zombie.
    static bool process_runs(int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
        const std::size_t state = line.rfind(')') + 2;
        return state < line.size() && line[state] != 'Z' && line[state] != 'X';
    }

    std::set<std::string> snapshots_with_status(const std::string& status) {
        std::set<std::string> ids;
        const auto current = state();
        for (const auto& x : current.at("snapshots").as_array())
            if (x.at("status").as_string() == status) ids.insert(std::string(x.at("id").as_string()));
        return ids;
    }
};

// The cloud holds the answer to a status poll for far longer than a handler
// could wait; the transfer is aborted and the clean-up removes everything.
TEST_F(OpenstackShutdown, HeldAnswerIsAbortedAndNothingStays) {
    const std::string server = seed_server("SHUTOFF", 1);
    const auto before = objects();
    cloud_->fault(R"([{"method": "GET", "path": "/snapshots/[^/]+$", "delay": 30, "times": 1}])");
    start_watch();
    auto running = devices_->start(
        {KESTREL_PROGRAM, "-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", "held"}, env());
    const int pid = start_and_reach(running, "GET", "/snapshots/*");
    ASSERT_GT(pid, 0) << running.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the answer is held now
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    const auto result = running.wait();
    report_shutdown_time("a held HTTP answer", signalled);
    stop_watch();

    EXPECT_EQ(result.status, 17) << result.output;
    EXPECT_THAT(result.output, HasSubstr("Module was terminated. PID: "));
    EXPECT_THAT(result.output, Not(HasSubstr("completed successfully")));
    EXPECT_EQ(objects(), before) << result.output;
}

// A snapshot stuck in "creating" cannot be deleted; the clean-up deletes the
// other one at once, waits for the stuck one only as long as its setting
// allows, then names exactly what it left in the log.
TEST_F(OpenstackShutdown, StuckSnapshotIsLoggedWhenTheCleanUpTimeRunsOut) {
    write_module_conf("shutdown_cleanup_timeout 3\nsnapshot_consistency per_volume\n");
    const std::string server = seed_server("SHUTOFF", 2);
    const auto before = objects();
    const auto stuck_before = snapshots_with_status("creating");
    cloud_->fault(R"([{"method": "POST", "path": "/snapshots$", "stuck": "creating", "times": 1}])");
    start_watch();
    auto running = devices_->start(
        {KESTREL_PROGRAM, "-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", "stuck"}, env());
    const int pid = start_and_reach(running, "GET", "/snapshots/*");
    ASSERT_GT(pid, 0) << running.output();
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    const auto result = running.wait();
    report_shutdown_time("a snapshot stuck in creating (limit 3 s)", signalled);
    stop_watch();

    EXPECT_EQ(result.status, 17) << result.output;
    EXPECT_THAT(result.output, HasSubstr("Module was terminated. PID: "));
    auto stuck = snapshots_with_status("creating");
    for (const auto& id : stuck_before) stuck.erase(id);
    ASSERT_EQ(stuck.size(), 1U) << result.output;
    const std::string id = *stuck.begin();
    // The other snapshot was deleted although the wait for this one took
    // all the time there was.
    auto after = objects();
    after.erase("snapshot " + id);
    EXPECT_EQ(after, before) << result.output;
    std::vector<std::string> left;
    for (std::size_t at = result.output.find("Left behind: "); at != std::string::npos;
         at = result.output.find("Left behind: ", at + 1))
        left.push_back(result.output.substr(at, result.output.find_first_of("\x1b\n", at) - at));  // before the colour's end
    EXPECT_EQ(left, std::vector<std::string>{"Left behind: snapshot " + id}) << result.output;
}

// A SIGTERM sent to a thread other than the main one (tgkill) while the
// archiver runs ends the module as a process-wide one does.
TEST_F(OpenstackShutdown, SignalToAnotherThreadEndsTheBackupAsWell) {
    const std::string server = seed_server("SHUTOFF", 1);
    const auto before = objects();
    extra_env_["KSFD_STANDIN_SLEEP_MS"] = "60000";
    start_watch();
    auto running = devices_->start(
        {KESTREL_PROGRAM, "-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", "thread"}, env());
    std::string output;
    for (int i = 0; i < 3000 && output.find("KSFD PID: ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        output = running.output();
    }
    ASSERT_NE(output.find("KSFD PID: "), std::string::npos) << output;
    const int pid = std::stoi(output.substr(output.find("MODULE PID:") + 11));
    int other = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        if (const int tid = std::stoi(task.path().filename().string()); tid != pid) other = tid;
    ASSERT_GT(other, 0) << "the module runs a thread besides the main one";
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::syscall(SYS_tgkill, pid, other, SIGTERM), 0);
    const auto result = running.wait();
    report_shutdown_time("the archiver, signal to another thread", signalled);
    stop_watch();

    EXPECT_EQ(result.status, 17) << result.output;
    EXPECT_THAT(result.output, HasSubstr("Module was terminated. PID: "));
    EXPECT_EQ(objects(), before) << result.output;
}

// An archiver that ignores SIGTERM: the main thread does not wait on its
// output, the archiver's whole group is killed and gone before the first
// volume is detached, and then the clean-up removes everything.
TEST_F(OpenstackShutdown, ArchiverThatIgnoresSigtermIsKilledBeforeAnyDetach) {
    // Time for the detach and deletes; the old ending waited it out and more.
    write_module_conf("shutdown_cleanup_timeout 20\n");
    const std::string server = seed_server("SHUTOFF", 1);
    const auto before = objects();
    extra_env_["KSFD_STANDIN_SLEEP_MS"] = "120000";
    extra_env_["KSFD_STANDIN_IGNORE_TERM"] = "1";
    start_watch();
    auto running = devices_->start(
        {KESTREL_PROGRAM, "-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", "deaf"}, env());
    const std::string output = output_once(running, "KSFD PID: ");
    ASSERT_NE(output.find("KSFD PID: "), std::string::npos) << output;
    const int module = std::stoi(output.substr(output.find("MODULE PID:") + 11));
    const int archiver = std::stoi(output.substr(output.find("KSFD PID: ") + 10));
    const int group = ::getpgid(archiver);
    ASSERT_GT(group, 0);
    ASSERT_NE(group, ::getpgid(module));
    // Nothing of this test outlives it, whatever the module left.
    const kestrel::ScopeExit end_archiver([archiver, group] {
        if (process_runs(archiver)) ::kill(-group, SIGKILL);
    });

    // Whether the archiver still ran when the cloud saw the first detach.
    std::atomic<bool> watching{true};
    std::atomic<int> archiver_at_detach{-1};  // -1: no detach seen, 0: gone, 1: running
    std::thread detach_watch([&] {
        while (watching && archiver_at_detach < 0) {
            const bool alive = process_runs(archiver);
            for (const auto& r : cloud_->requests())
                if (r.at("method").as_string() == "DELETE" &&
                    std::string(r.at("path").as_string()).find("/os-volume_attachments/") != std::string::npos)
                    archiver_at_detach = alive ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(module, SIGTERM);
    const auto result = running.wait();
    report_shutdown_time("an archiver that ignores SIGTERM", signalled);
    watching = false;
    detach_watch.join();
    stop_watch();

    EXPECT_EQ(result.status, 17) << result.output;
    EXPECT_FALSE(process_runs(archiver)) << result.output;
    errno = 0;
    EXPECT_TRUE(::kill(-group, 0) != 0 && errno == ESRCH) << "a process of the archiver's group is left";
    EXPECT_EQ(archiver_at_detach, 0) << "the copies were detached while the archiver read them\n" << result.output;
    EXPECT_EQ(objects(), before) << result.output;
}

}  // namespace
