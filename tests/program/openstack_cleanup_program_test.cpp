// What a run leaves in the cloud when it cannot clean up itself: killed with
// SIGKILL, or never told the id of what it made. The task's mark and journal
// let this run or the next one find and remove it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "openstack_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
using kestrel_test::OpenstackBackupProgram;
using ::testing::HasSubstr;
using ::testing::Not;

class CleanupProgram : public OpenstackBackupProgram {
protected:
    [[nodiscard]] fs::path journal_dir() const { return root_ / "var/kestrel-journal"; }
    [[nodiscard]] std::vector<std::string> journals() const {
        std::vector<std::string> names;
        if (fs::exists(journal_dir()))
            for (const auto& item : fs::directory_iterator(journal_dir())) names.push_back(item.path().filename());
        return names;
    }
    /// Settings with the given request time-out, in seconds; each volume
    /// gets its own snapshot request, which the faults aim at.
    void write_conf_with_timeout(unsigned seconds) {
        conf settings = cloud_->make_conf();
        settings.timeout = seconds;
        std::ofstream(root_ / "etc/ks_module_openstack.conf")
            << kestrel_test::module_config_text(settings) << "snapshot_consistency per_volume\n";
    }
    std::vector<std::string> backup_args(const std::string& server, const std::string& name) const {
        return {"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", name};
    }
};

// SIGKILL while the archiver reads the copies: the snapshots, the copies and
// their attachments stay, and so does the journal naming them. The next run
// removes them, one line each, before it makes anything; here the cloud then
// refuses its first snapshot, and nothing is left.
TEST_F(CleanupProgram, KilledBackupIsClearedByTheNextRun) {
    const std::string server = seed_server("SHUTOFF", 2);
    const auto before = objects();
    extra_env_["KSFD_STANDIN_SLEEP_MS"] = "60000";
    start_watch();
    auto running = devices_->start(
        [&] {
            std::vector<std::string> argv{KESTREL_PROGRAM};
            const auto args = backup_args(server, "killed");
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        }(),
        env());
    const std::string output = output_once(running, "KSFD PID: ");
    const auto ksfd_at = output.find("KSFD PID: ");
    ASSERT_NE(ksfd_at, std::string::npos) << output;
    const int module = std::stoi(output.substr(output.find("MODULE PID:") + 11));
    ::kill(module, SIGKILL);
    ::kill(std::stoi(output.substr(ksfd_at + 10)), SIGKILL);
    (void)running.wait();
    stop_watch();
    const auto left = objects();
    ASSERT_NE(left, before) << "the killed run cleaned up after all";
    ASSERT_EQ(journals().size(), 1U);

    extra_env_.erase("KSFD_STANDIN_SLEEP_MS");
    write_module_conf("snapshot_consistency per_volume\n");
    cloud_->fault(R"({"method": "POST", "path": "/snapshots$", "status": 400, "json": {"badRequest": {}}})");
    const auto next = backup(backup_args(server, "next"));

    EXPECT_EQ(next.status, 6) << next.output;
    EXPECT_EQ(objects(), before) << next.output;
    EXPECT_TRUE(journals().empty());
    for (const auto& object : left) {
        if (before.count(object) != 0 || object.rfind("attachment ", 0) == 0) continue;
        const std::string kind = object.substr(0, object.find(' '));
        EXPECT_THAT(next.output, HasSubstr("Removed " + kind + " '" + object.substr(kind.size() + 1) +
                                           "' left by task '' (process " + std::to_string(module) + ")"));
    }
}

// A create whose answer never comes (the cloud answers after the module's
// time-out): the object is found by the task's mark and removed with the rest
// of the failed run. Made only after the run has looked, it stays in the
// journal, and the next run removes it.
TEST_F(CleanupProgram, LostCreateAnswerLeavesNothing) {
    const std::string server = seed_server("SHUTOFF", 2);
    const auto before = objects();
    write_conf_with_timeout(1);
    struct Case {
        const char* what;
        const char* fault;
        bool found_at_once;
    };
    for (const Case& c : {
             Case{"snapshot answered late", R"({"method": "POST", "path": "/snapshots$", "delay_answer": 3})", true},
             Case{"volume answered late", R"({"method": "POST", "path": "/volumes$", "delay_answer": 3})", true},
             Case{"snapshot made late", R"({"method": "POST", "path": "/snapshots$", "delay": 2.5})", false},
         }) {
        SCOPED_TRACE(c.what);
        cloud_->control("DELETE", "/_fake/fault");
        cloud_->fault(c.fault);

        const auto failed = backup(backup_args(server, "lost"));

        EXPECT_EQ(failed.status, 6) << failed.output;
        if (c.found_at_once) {
            std::this_thread::sleep_for(std::chrono::seconds(3));  // the late answer, so nothing runs on
            EXPECT_EQ(objects(), before) << failed.output;
            EXPECT_TRUE(journals().empty());
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(3));  // the cloud makes it now
            EXPECT_NE(objects(), before);
            EXPECT_EQ(journals().size(), 1U);
            const auto next = backup(backup_args(server, "after"));
            EXPECT_EQ(next.status, 0) << next.output;
            EXPECT_THAT(next.output, HasSubstr("' left by task '' (process "));
            EXPECT_EQ(objects(), before) << next.output;
            EXPECT_TRUE(journals().empty());
            fs::remove_all(root_ / "work/after");
        }
        fs::remove_all(root_ / "work/lost");
    }
}

// A journal of an ended run that names objects the cloud no longer has is
// dropped without a word; the run goes on as usual.
TEST_F(CleanupProgram, JournalOfVanishedObjectsIsDroppedQuietly) {
    const std::string server = seed_server("SHUTOFF", 1);
    const auto before = objects();
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    (void)::waitpid(ended, nullptr, 0);
    fs::create_directories(journal_dir());
    const fs::path journal = journal_dir() / ("openstack." + std::to_string(ended) + ".7.journal");
    std::ofstream(journal) << R"({"task":"gone","pid":)" << ended
                           << R"(,"start":"7","host":")" << cloud_->make_conf().kestrel_vm_id
                           << R"(","objects":[{"kind":"snapshot","id":"5a5a-vanished"},)"
                           << R"({"kind":"volume","id":"7b7b-vanished"}]})";

    const auto result = backup(backup_args(server, "quiet"));

    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_THAT(result.output, Not(HasSubstr("vanished")));
    EXPECT_EQ(objects(), before);
}

}  // namespace
