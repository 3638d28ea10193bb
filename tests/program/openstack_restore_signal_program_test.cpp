// SIGTERM during a restore through the real program: exit 17, and no volume
// or server the restore made stays in the cloud, except the written volumes a
// failure at that point keeps as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "openstack_backup_fixture.h"
#include "utils/scope_exit.h"

namespace {

namespace fs = std::filesystem;
using kestrel_test::OpenstackBackupProgram;
using ::testing::HasSubstr;
using ::testing::Not;

class OpenstackRestoreSignal : public OpenstackBackupProgram {
protected:
    static std::set<std::string> server_ids() {
        std::set<std::string> ids;
        const auto current = state();
        for (const auto& s : current.at("servers").as_array()) ids.insert(std::string(s.at("id").as_string()));
        return ids;
    }
    /// Volumes that are alive and attached to nothing.
    static std::set<std::string> free_volumes() {
        std::set<std::string> ids;
        const auto s = state();
        for (const auto& v : s.at("volumes").as_array()) {
            if (v.at("status").as_string() == "deleting") continue;
            bool attached = false;
            for (const auto& a : s.at("attachments").as_array()) attached |= a.at("volume_id") == v.at("id");
            if (!attached) ids.insert("volume " + std::string(v.at("id").as_string()));
        }
        return ids;
    }

    /// Backs up a seeded server of two volumes as "full1"; the archive's base path.
    std::string back_up_two_volumes() {
        const std::string server = seed_server("SHUTOFF", 2);
        const fs::path work = root_ / "work";
        const auto run = backup({"-1", "-b", server, "--autonomous", "-d", work.string(), "-n", "full1"});
        EXPECT_EQ(run.status, 0) << run.output;
        return work.string() + "/full1";
    }

    /// Starts the restore of `base` in its own directory `restore_work`.
    kestrel_test::DeviceHarness::Running start_restore(const std::string& base, const fs::path& restore_work) {
        fs::create_directories(restore_work);
        start_watch();
        return devices_->start({KESTREL_PROGRAM, "-r", "full1", "--client-archive", base + ".ksfd", "--autonomous",
                                "-e", "last:true", "-d", restore_work.string(), "-M", base + ".snap"},
                               env());
    }

    /// Sends SIGTERM to the module and waits for its end, reporting the time
    /// it took as `phase`.
    static kestrel_test::CommandResult terminate(kestrel_test::DeviceHarness::Running& running,
                                                 const std::string& phase) {
        const std::string output = running.output();
        const auto at = output.find("MODULE PID:");
        EXPECT_NE(at, std::string::npos) << output;
        const auto signalled = std::chrono::steady_clock::now();
        if (at != std::string::npos) ::kill(std::stoi(output.substr(at + 11)), SIGTERM);
        auto result = running.wait();
        report_shutdown_time(phase, signalled);
        return result;
    }
};

// The cloud holds back the answer to one request of the restore; the signal
// arrives while it is in flight, so the object it makes must still be found
// and removed.
TEST_F(OpenstackRestoreSignal, TerminatedRestoreLeavesNoVolumeBehind) {
    const std::string base = back_up_two_volumes();
    ASSERT_FALSE(HasFailure());
    const auto before = objects();
    const auto servers_before = server_ids();

    struct Stage {
        const char* name;
        std::string path;    // the held request: a POST to a path that ends so
        bool keeps_volumes;  // the volumes are written: kept, as a failed server creation keeps them
    };
    const Stage stages[] = {
        {"volume creation", "/volumes", false},
        {"attachment to the Kestrel VM", "/os-volume_attachments", false},
        {"server creation", "/servers", true},  // last: its volumes stay
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        cloud_->control("DELETE", "/_fake/requests");
        cloud_->fault(R"([{"method": "POST", "path": ")" + stage.path + R"($", "delay": 2, "times": 1}])");
        auto running = start_restore(base, root_ / ("restore_" + std::to_string(&stage - stages)));
        bool reached = false;
        for (int i = 0; i < 3000 && !reached; ++i) {
            for (const auto& r : cloud_->requests())
                reached |= r.at("method").as_string() == "POST" &&
                           std::string(r.at("path").as_string()).ends_with(stage.path);
            if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(reached) << running.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto result = terminate(running, stage.name);
        stop_watch();

        EXPECT_EQ(result.status, 17) << result.output;
        EXPECT_THAT(result.output, HasSubstr("Module was terminated. PID: "));
        EXPECT_EQ(server_ids(), servers_before) << result.output;
        auto after = objects();
        if (stage.keeps_volumes) {
            // Both restored volumes stay, detached, holding the restored data.
            std::set<std::string> kept;
            for (const auto& id : after)
                if (!before.count(id)) kept.insert(id);
            EXPECT_EQ(kept.size(), 2U) << result.output;
            for (const auto& id : kept) EXPECT_TRUE(free_volumes().count(id)) << id;
            for (const auto& id : kept) after.erase(id);
        }
        EXPECT_EQ(after, before) << result.output;
    }
}

// SIGTERM while the restore waits for its new volumes, and while dd copies the
// images, both at once (each dd takes its time): the wait wakes, every dd ends
// with its process group, and every volume the restore made is detached and
// deleted.
TEST_F(OpenstackRestoreSignal, TerminatedDuringTheVolumeWaitOrTheCopyLeavesNoVolume) {
    const std::string base = back_up_two_volumes();
    ASSERT_FALSE(HasFailure());
    const auto before = objects();
    const auto servers_before = server_ids();

    const fs::path bin = root_ / "slow_bin";
    const fs::path copying = root_ / "dd_started";
    fs::create_directories(bin);
    fs::create_directories(copying);
    std::ofstream(bin / "dd") << "#!/bin/sh\ntouch '" << copying.string() << "/'$$\nsleep 60\nexec /bin/dd \"$@\"\n";
    fs::permissions(bin / "dd", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    extra_env_["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");

    // Whether the restore is in the stage: a status read of a volume after
    // its create, or dd started.
    const auto waiting_for_volume = [&] {
        bool created = false;
        for (const auto& r : cloud_->requests()) {
            const std::string p(r.at("path").as_string());
            if (r.at("method").as_string() == "POST" && p.ends_with("/volumes")) created = true;
            else if (created && r.at("method").as_string() == "GET" && p.find("/volumes/") != std::string::npos &&
                     !p.ends_with("/detail"))
                return true;
        }
        return false;
    };
    // Both copies running: one dd per volume, at once.
    const auto copy_started = [&] {
        return std::distance(fs::directory_iterator(copying), fs::directory_iterator()) == 2;
    };
    const std::pair<const char*, std::function<bool()>> stages[] = {{"restore volume wait", waiting_for_volume},
                                                                   {"restore dd", copy_started}};
    for (const auto& [name, reached] : stages) {
        SCOPED_TRACE(name);
        cloud_->control("DELETE", "/_fake/requests");
        // Volumes stay "creating" for a few polls, so the restore waits.
        cloud_->config(R"({"transition_polls": 3})");
        for (const auto& started : fs::directory_iterator(copying)) fs::remove(started.path());
        auto running = start_restore(base, root_ / name);
        bool in_stage = false;
        for (int i = 0; i < 6000 && !in_stage; ++i) {
            in_stage = reached();
            if (!in_stage) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(in_stage) << running.output();
        const auto result = terminate(running, name);
        stop_watch();

        EXPECT_EQ(result.status, 17) << result.output;
        EXPECT_THAT(result.output, HasSubstr("Module was terminated. PID: "));
        EXPECT_EQ(server_ids(), servers_before) << result.output;
        EXPECT_EQ(objects(), before) << result.output;
    }
}

// SIGTERM while the restore still reads its configuration, before it has a
// restore directory: the operation directory is shared with other tasks and
// stays as it is. The configuration is a FIFO, so the module waits in its
// read until the test lets it go.
TEST_F(OpenstackRestoreSignal, EarlySignalLeavesTheOperationDirectoryAlone) {
    const fs::path shared = root_ / "shared";
    fs::create_directories(shared);
    std::ofstream(shared / "other_task.ksfd") << "another task's archive";
    const fs::path conf = root_ / "etc/ks_module_openstack.conf";
    fs::remove(conf);
    ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);

    auto running = devices_->start({KESTREL_PROGRAM, "-r", "full1", "--client-archive",
                                    (shared / "full1.ksfd").string(), "--autonomous", "-e", "last:true", "-d",
                                    shared.string()},
                                   env());
    // Opening the write end without blocking succeeds once the module reads.
    int writer = -1;
    for (int i = 0; i < 3000 && writer < 0; ++i) {
        writer = ::open(conf.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string output = running.output();
    const auto at = output.find("MODULE PID:");
    if (writer < 0 || at == std::string::npos) {
        if (writer >= 0) ::close(writer);
        FAIL() << "the module did not reach its configuration: " << output;
    }
    ::kill(std::stoi(output.substr(at + 11)), SIGTERM);
    // The write end stays open until the signal has been taken: an end of
    // file earlier would let the run go on without it. The main thread acts
    // on it once the read returns.
    for (int i = 0; i < 1000 && running.output().find("Signal 15 received") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(writer);
    const auto result = running.wait();

    EXPECT_EQ(result.status, 17) << result.output;
    EXPECT_TRUE(fs::exists(shared / "other_task.ksfd")) << result.output;
}

// SIGTERM while the restore waits on a configuration nobody writes: it has
// made nothing, so it ends at once instead of waiting out the clean-up's
// time for a safe point, and claims nothing may be left in the cloud.
TEST_F(OpenstackRestoreSignal, EarlySignalWithNothingMadeEndsAtOnce) {
    const fs::path shared = root_ / "shared";
    fs::create_directories(shared);
    const fs::path conf = root_ / "etc/ks_module_openstack.conf";
    fs::remove(conf);
    ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);

    auto running = devices_->start({KESTREL_PROGRAM, "-r", "full1", "--client-archive",
                                    (shared / "full1.ksfd").string(), "--autonomous", "-e", "last:true", "-d",
                                    shared.string()},
                                   env());
    int writer = -1;
    for (int i = 0; i < 3000 && writer < 0; ++i) {
        writer = ::open(conf.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Held open until the module has ended: its read never returns.
    const kestrel::ScopeExit close_writer([writer] {
        if (writer >= 0) ::close(writer);
    });
    const std::string output = running.output();
    const auto at = output.find("MODULE PID:");
    ASSERT_TRUE(writer >= 0 && at != std::string::npos) << "the module did not reach its configuration: " << output;
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(std::stoi(output.substr(at + 11)), SIGTERM);
    const auto result = running.wait();
    const auto taken = std::chrono::steady_clock::now() - signalled;
    report_shutdown_time("a restore reading its configuration", signalled);

    EXPECT_EQ(result.status, 17) << result.output;
    EXPECT_LT(taken, std::chrono::seconds(15)) << result.output;
    EXPECT_THAT(result.output, Not(HasSubstr("may be left"))) << result.output;
    EXPECT_THAT(result.output, HasSubstr("Module was terminated. PID: "));
    // The agent reads standard output line by line.
    EXPECT_THAT(result.output, HasSubstr("Signal 15 received: the module stops at its next safe point\n"));
}

}  // namespace
