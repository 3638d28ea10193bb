// Whole backups of a running server through the real program, with the task's
// scripts run inside the VM before the snapshots and after the copies are
// attached: over the guest agent (the virsh stand-in really runs the script)
// and over ssh to an OpenSSH server on loopback. A directory of the test
// stands in for the guest's file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "openstack_backup_fixture.h"
#include "tests/openstack_module/vm_scripts_support.h"

namespace {

namespace fs = std::filesystem;
using kestrel_test::read_lines;
using kestrel_test::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

class BackupScriptsProgram : public kestrel_test::OpenstackBackupProgram {
protected:
    void SetUp() override {
        OpenstackBackupProgram::SetUp();
        if (IsSkipped()) return;
        guest_ = root_ / "guest";
        tools_ = root_ / "tools";
        fs::create_directories(guest_);
        fs::create_directories(tools_);
        const char* path = std::getenv("PATH");
        extra_env_["PATH"] = tools_.string() + ":" + (path ? path : "/usr/bin:/bin");
        // Each script appends its arguments and how many API requests the
        // cloud had logged when it ran: its place among the module's calls.
        for (const auto& [name, code] : {std::pair{"before.sh", 0}, {"after.sh", 0}, {"after_fails.sh", 3}})
            write_text(guest_ / name,
                       "#!/usr/bin/env python3\nimport json, sys, urllib.request\n"
                       "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
                       "logged = json.load(opener.open('" + cloud_->http_base() +
                           "/_fake/requests', timeout=10))['requests']\n"
                           "with open('" + (guest_ / "marks").string() + "', 'a') as f:\n"
                           "    f.write('%s|%d\\n' % (' '.join(sys.argv[1:]), len(logged)))\n"
                           "sys.exit(" + std::to_string(code) + ")\n",
                       true);
    }

    /// -e of a task whose after script is `after`.
    std::string scripts_param(const std::string& after) const {
        return "script_before_snapshot:" + (guest_ / "before.sh").string() +
               ",script_after_snapshot:" + (guest_ / after).string();
    }

    /// The scripts' records: their argument and the requests logged by then.
    std::vector<std::pair<std::string, std::size_t>> marks() const {
        std::vector<std::pair<std::string, std::size_t>> out;
        for (const auto& line : read_lines(guest_ / "marks")) {
            const auto bar = line.find('|');
            out.emplace_back(line.substr(0, bar), std::stoul(line.substr(bar + 1)));
        }
        return out;
    }

    /// Index of the first (or last) logged request with `method` whose path
    /// ends with `tail`; -1 when there is none.
    static long request_index(const boost::json::array& log, const std::string& method, const std::string& tail,
                              bool last = false) {
        long found = -1;
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].at("method").as_string() != method ||
                !std::string(log[i].at("path").as_string()).ends_with(tail))
                continue;
            found = static_cast<long>(i);
            if (!last) break;
        }
        return found;
    }

    /// The before script ran before the first request that takes a disk
    /// (a snapshot, or the image of a volume-backed server), the after
    /// script once the snapshots were taken and before any copy was asked
    /// for or anything removed: the window holds only the snapshots.
    void expect_scripts_around_the_snapshots() {
        const auto log = cloud_->requests();
        const auto recorded = marks();
        ASSERT_EQ(recorded.size(), 2U);
        EXPECT_EQ(recorded[0].first, "before");
        EXPECT_EQ(recorded[1].first, "after");
        const long first_snapshot = request_index(log, "POST", "/snapshots");
        const long first_image = request_index(log, "POST", "/action");
        const long first_take = first_snapshot < 0 ? first_image
                                : first_image < 0  ? first_snapshot
                                                   : std::min(first_snapshot, first_image);
        const long first_copy = request_index(log, "POST", "/volumes");
        // What the sweep removes before the before script does not count.
        long first_delete = -1;
        for (std::size_t i = recorded[0].second; i < log.size() && first_delete < 0; ++i)
            if (log[i].at("method").as_string() == "DELETE") first_delete = static_cast<long>(i);
        ASSERT_GE(first_take, 0);
        EXPECT_LE(static_cast<long>(recorded[0].second), first_take);
        EXPECT_GT(static_cast<long>(recorded[1].second), first_take);
        EXPECT_TRUE(first_copy < 0 || static_cast<long>(recorded[1].second) <= first_copy);
        EXPECT_TRUE(first_delete < 0 || static_cast<long>(recorded[1].second) <= first_delete);
    }

    /// Backs up `server` with the task scripts, after script `after`.
    kestrel_test::CommandResult backup_with_scripts(const std::string& server, const std::string& name,
                                                    const std::string& after) {
        std::error_code ignored;
        fs::remove(guest_ / "marks", ignored);
        cloud_->control("DELETE", "/_fake/requests");
        return backup({"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", name, "-e",
                       scripts_param(after)});
    }

    /// A backup whose scripts succeed ends with 0 and the archive; one whose
    /// after script exits 3 fails with 6 once the copies are gone again. Both
    /// leave the cloud as it was.
    /// `transport_line` shows in the log of the good run.
    void expect_scripts_decide_the_backup(const std::string& server, const std::string& transport_line,
                                          const std::string& after_failure) {
        const auto before = objects();

        const auto good = backup_with_scripts(server, "good", "after.sh");
        ASSERT_EQ(good.status, 0) << good.output;
        expect_scripts_around_the_snapshots();
        EXPECT_THAT(good.output, HasSubstr(transport_line));
        EXPECT_THAT(good.output, HasSubstr("File list to backup:"));
        EXPECT_THAT(good.output, HasSubstr("MAIN ARCHIVE FILENAME:"));
        EXPECT_THAT(good.output, HasSubstr("' completed successfully"));
        EXPECT_TRUE(kestrel_test::archive_entries(root_ / "work" / "good.ksfd").count("vdb")) << good.output;
        EXPECT_EQ(objects(), before) << good.output;

        const auto failed = backup_with_scripts(server, "failed", "after_fails.sh");
        EXPECT_EQ(failed.status, 6) << failed.output;
        expect_scripts_around_the_snapshots();
        EXPECT_THAT(failed.output, HasSubstr(after_failure));
        EXPECT_THAT(failed.output, Not(HasSubstr("File list to backup:")));
        EXPECT_THAT(failed.output, Not(HasSubstr("MAIN ARCHIVE FILENAME:")));
        EXPECT_EQ(objects(), before) << failed.output;
    }

    fs::path guest_;
    fs::path tools_;
};

// Guest agent: the hypervisor login is a stand-in that accepts it, and the
// virsh stand-in runs the guest's script with the agent's arguments.
TEST_F(BackupScriptsProgram, ScriptsOverTheGuestAgent) {
    const fs::path agent = root_ / "virsh";
    fs::create_directories(agent);
    fs::copy_file(fs::path(KESTREL_SOURCE_DIR) / "standins/virsh/virsh", tools_ / "virsh");
    write_text(agent / "config.json", R"({"execute": true})");
    write_text(tools_ / "ssh", "#!/bin/sh\nexit 0\n", true);
    extra_env_["KS_VIRSH_STATE"] = agent.string();
    write_module_conf("script_transport virsh\n");
    const std::string server = seed_server("ACTIVE", 1);

    expect_scripts_decide_the_backup(server,
                                     "Run command '" + (guest_ / "before.sh").string() +
                                         "' with argument '\"before\"' inside VM: instance-",
                                     ": internal VM script returned: 3");
}

// A stale journal names a snapshot stuck in "creating": the sweep waits it
// out (here until the test lets it become available) before the before
// script runs, never while the guest waits for its snapshots.
TEST_F(BackupScriptsProgram, SweepRunsBeforeTheBeforeScript) {
    const fs::path agent = root_ / "virsh";
    fs::create_directories(agent);
    fs::copy_file(fs::path(KESTREL_SOURCE_DIR) / "standins/virsh/virsh", tools_ / "virsh");
    write_text(agent / "config.json", R"({"execute": true})");
    write_text(tools_ / "ssh", "#!/bin/sh\nexit 0\n", true);
    extra_env_["KS_VIRSH_STATE"] = agent.string();
    write_module_conf("script_transport virsh\n");
    const std::string server = seed_server("ACTIVE", 1);

    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    (void)::waitpid(ended, nullptr, 0);
    const std::string host(state().at("kestrel_vm_id").as_string());
    const boost::json::object mark{{"kestrel_task", "gone"}, {"kestrel_pid", std::to_string(ended)},
                                   {"kestrel_start", "7"}, {"kestrel_host", host}};
    const auto seeded = cloud_->control(
        "POST", "/_fake/seed", boost::json::serialize(boost::json::object{{"volumes", boost::json::array{boost::json::object{{"size", 1}}}}}));
    const auto stuck_seed = cloud_->control(
        "POST", "/_fake/seed",
        boost::json::serialize(boost::json::object{
            {"snapshots", boost::json::array{boost::json::object{
                              {"volume_id", seeded.at("volumes").at(0)}, {"status", "creating"}, {"metadata", mark}}}}}));
    const std::string stuck(stuck_seed.at("snapshots").at(0).as_string());
    fs::create_directories(root_ / "var/kestrel-journal");
    std::ofstream(root_ / "var/kestrel-journal" / ("openstack." + std::to_string(ended) + ".7.journal"))
        << R"({"task":"gone","pid":)" << ended << R"(,"start":"7","host":")" << host
        << R"(","objects":[{"kind":"snapshot","id":")" << stuck << R"("}]})";

    // Once the sweep has polled the stuck snapshot a few times, it settles.
    std::atomic<bool> done{false};
    std::thread settle([&] {
        while (!done) {
            std::size_t polls = 0;
            for (const auto& entry : cloud_->requests())
                if (entry.at("method").as_string() == "GET" && std::string(entry.at("path").as_string()).ends_with(stuck))
                    ++polls;
            if (polls >= 3) {
                cloud_->control("POST", "/_fake/status",
                                boost::json::serialize(boost::json::object{
                                    {"kind", "snapshots"}, {"id", stuck}, {"status", "available"}}));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto result = backup_with_scripts(server, "swept", "after.sh");
    done = true;
    settle.join();

    ASSERT_EQ(result.status, 0) << result.output;
    expect_scripts_around_the_snapshots();
    const long swept = request_index(cloud_->requests(), "DELETE", "/snapshots/" + stuck);
    ASSERT_GE(swept, 0) << result.output;
    EXPECT_GT(static_cast<long>(marks().at(0).second), swept);
}

// ssh: the VM's address is the loopback OpenSSH server's, reached as root
// with a key the test made. A script's limit covers two logins (the test and
// the run), which take seconds each on a loaded machine.
TEST_F(BackupScriptsProgram, ScriptsOverSsh) {
    fs::create_directories(root_ / "sshd");
    const kestrel_test::LoopbackSshd sshd(root_ / "sshd", tools_);
    if (!sshd.reason().empty()) GTEST_SKIP() << sshd.reason();
    write_module_conf("script_transport ssh\nssh_user root\nssh_connection_timeout 15\nssh_key_file " +
                      (root_ / "sshd" / "userkey").string() + "\n");
    const std::string server =
        seed_server("ACTIVE", 1, boost::json::array{boost::json::object{{"name", "private"}, {"fixed_ip", "127.0.0.1"}}});

    // Error lines fold runs of blanks: one blank before "return code".
    expect_scripts_decide_the_backup(server, "Address to use for: 'ssh' transport: '127.0.0.1'",
                                     ": failed to execute remote ssh command: " +
                                         (guest_ / "after_fails.sh").string() + " 'after', return code: 3");
}

}  // namespace
