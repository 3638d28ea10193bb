// Whole backups of a server of the fake cloud through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "openstack_backup_fixture.h"
#include "records/config_archive.h"

namespace {

namespace fs = std::filesystem;
using kestrel_test::archive_entries;
using kestrel_test::OpenstackBackupProgram;
using kestrel_test::protocol_lines;
using kestrel_test::volume_bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A running server with two volumes: the protocol lines in order, an archive
// with the configuration files and each device's exact bytes, and the cloud
// as it was apart from the server. Then an incremental from its snapshot file.
TEST_F(OpenstackBackupProgram, FullThenIncrementalOfARunningServer) {
    const std::string server = seed_server("ACTIVE", 2);
    const auto before = objects();
    const fs::path work = root_ / "work";

    const auto full = backup({"-1", "-b", server, "--autonomous", "-d", work.string(), "-n", "full1"});
    ASSERT_EQ(full.status, 0) << full.output;

    auto lines = protocol_lines(full.output);
    // Start-up warnings of the logger configuration come before the protocol.
    while (!lines.empty() && lines.front().rfind("MODULE PID:", 0) != 0) lines.erase(lines.begin());
    const std::string base = work.string() + "/full1";
    std::vector<std::string> expected_list{"File list to backup: ", "/dev/vdb : vdb", "/dev/vdc : vdc",
                                           base + ".vm.config : vm.config",
                                           base + "_vdb.config : " + source_volumes_[0] + ".conf",
                                           base + "_vdc.config : " + source_volumes_[1] + ".conf"};
    ASSERT_GE(lines.size(), 1 + expected_list.size() + 3) << full.output;
    EXPECT_THAT(lines.front(), StartsWith("MODULE PID:"));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + expected_list.size()), expected_list)
        << full.output;
    EXPECT_THAT(full.output, HasSubstr("KSFD PID: "));
    EXPECT_THAT(full.output, HasSubstr("\nPacked: "));
    EXPECT_EQ(lines[lines.size() - 3], "MAIN ARCHIVE FILENAME:" + base + ".ksfd");
    EXPECT_EQ(lines[lines.size() - 2], "MAIN SNAPSHOT FILENAME:" + base + ".snap");
    EXPECT_EQ(lines[lines.size() - 1], "MAIN ARCHIVE SIGN FILENAME:" + base + ".ksfd.signature");
    EXPECT_THAT(full.output, HasSubstr("Info: The task to make 1 backup of VM '" + server + "' completed successfully"));

    const auto entries = archive_entries(base + ".ksfd");
    EXPECT_TRUE(entries.count("vm.config"));
    EXPECT_THAT(entries.at("vm.config"), HasSubstr(server));
    for (int i = 0; i < 2; ++i) {
        const std::string device = std::string("vd") + char('b' + i);
        ASSERT_TRUE(entries.count(device)) << device;
        EXPECT_TRUE(entries.at(device) == bytes_[device]) << device << " differs";
        ASSERT_TRUE(entries.count(source_volumes_[i] + ".conf"));
        EXPECT_THAT(entries.at(source_volumes_[i] + ".conf"), HasSubstr(device));
    }
    EXPECT_EQ(objects(), before);
    EXPECT_FALSE(fs::exists(base + ".vm.config") || fs::exists(base + "_vdb.config") ||
                 fs::exists(base + ".ksfd.list"));
    EXPECT_TRUE(fs::exists(work / "full1" / "net_uuids"));

    // The previous run's snapshot file as the reference of an incremental.
    ASSERT_TRUE(fs::exists(base + ".snap"));
    const auto incremental = backup({"-2", "-b", server, "--autonomous", "-d", work.string(), "-n", "incr1", "-s",
                                     base + ".snap"});
    ASSERT_EQ(incremental.status, 0) << incremental.output;
    EXPECT_THAT(incremental.output, HasSubstr("Got a task to make incremental backup of VM '" + server + "'"));
    EXPECT_THAT(incremental.output, HasSubstr("MAIN ARCHIVE FILENAME:" + work.string() + "/incr1.ksfd"));
    EXPECT_TRUE(fs::exists(base + ".snap"));
    EXPECT_EQ(objects(), before);
}

// A stopped server runs no script; archiving deletes it after the backup.
TEST_F(OpenstackBackupProgram, StoppedServerArchived) {
    const std::string server = seed_server("SHUTOFF", 1);
    const fs::path work = root_ / "work";

    const auto result = backup({"-1", "-a", "-b", server, "--autonomous", "-d", work.string(), "-n", "arch1"});
    ASSERT_EQ(result.status, 0) << result.output;

    EXPECT_THAT(result.output, ::testing::Not(HasSubstr("Transport for remote script")));
    EXPECT_THAT(result.output, HasSubstr("Archive (delete) the resource: " + server));
    EXPECT_THAT(result.output, HasSubstr("Server 'web is now deleted"));
    const auto after = state();
    for (const auto& s : after.at("servers").as_array()) EXPECT_NE(s.at("id").as_string(), server);
    for (const auto& x : after.at("snapshots").as_array()) EXPECT_EQ(x.at("status").as_string(), "deleting");
}

// A token the cloud refuses half-way (revoked, or expired early) is renewed
// once and the request repeated; a busy service is asked again. The backup
// completes as if nothing happened.
TEST_F(OpenstackBackupProgram, RefusedTokenAndBusyServiceMidBackup) {
    const std::string server = seed_server("SHUTOFF", 1);
    cloud_->fault(R"([{"method": "GET", "path": "/snapshots/[^/]+$", "status": 401, "times": 1},
                      {"method": "GET", "path": "/volumes/[^/]+$", "status": 503, "times": 2,
                       "headers": {"Retry-After": "0"}}])");

    const auto result = backup({"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", "tok1"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("Info: The cloud refused the user token: logging in again\n"));
    std::string log;
    for (const auto& file : fs::directory_iterator(root_ / "log")) {
        std::ifstream in(file.path());
        log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_THAT(log, HasSubstr("HTTP 503, sent again in 0 ms"));
    EXPECT_THAT(result.output, HasSubstr("backup of VM '" + server + "' completed successfully"));
}

// An archiver that marks the backup defective: the exit code says so, and
// archiving, which would delete the server and its volumes, does not run.
TEST_F(OpenstackBackupProgram, DefectiveBackupIsNotArchived) {
    const std::string server = seed_server("SHUTOFF", 1);
    const auto before = objects();
    extra_env_["KSFD_STANDIN_EXIT"] = "100";
    const auto result =
        backup({"-1", "-a", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", "defect1"});
    EXPECT_EQ(result.status, 100) << result.output;
    // Warnings reach the log file only.
    std::ifstream log_file(root_ / "log/ks_module_openstack.log");
    const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    EXPECT_THAT(log, HasSubstr("Warning: Archiving of the resource '" + server +
                               "' skipped: the archiver marked the backup as defective; the resource is kept"));
    EXPECT_THAT(result.output, ::testing::Not(HasSubstr("Archive (delete) the resource")));
    EXPECT_EQ(objects(), before);
    EXPECT_THAT(boost::json::serialize(state()), HasSubstr(server));
}

// A flavor's ephemeral disk is captured by no backup: the backup is refused
// before its first snapshot unless the operator accepts backups without it;
// then it warns and the VM configuration file records what it left out,
// after the record, which a reader of the record alone still reads. Swap is
// never backed up, and one Info line says so.
TEST_F(OpenstackBackupProgram, EphemeralDiskRefusedUnlessSkipped) {
    cloud_->control("POST", "/_fake/seed", R"({"flavors": [{"id": "9", "name": "eph", "ephemeral": 10, "swap": 512}]})");
    const auto seeded = cloud_->control(
        "POST", "/_fake/seed", R"({"servers": [{"name": "web", "status": "SHUTOFF", "flavor": "9", "volumes": [{"size": 1}]}]})");
    const std::string server(seeded.at("servers").at(0).as_string());
    devices_->add_disk("vdb", "", volume_bytes(0, 4096));
    const auto before = objects();
    const std::string disk = "ephemeral disk of 10 GB (flavor 'eph')";
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skipped" : "refused");
        write_module_conf(skip ? "skip_ephemeral_disks yes\n" : "");
        fs::remove(root_ / "log/ks_module_openstack.log");
        const std::string name = skip ? "eph1" : "eph0";
        const auto result = backup({"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", name});
        std::ifstream log_file(root_ / "log/ks_module_openstack.log");
        const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
        const std::string swap = "Info: The swap disk of 512 MB of server '" + server + "' is not backed up";
        EXPECT_EQ(log.find(swap), log.rfind(swap)) << "one swap line";
        EXPECT_THAT(log, HasSubstr(swap));
        if (!skip) {
            EXPECT_EQ(result.status, 6) << result.output;
            EXPECT_THAT(log, HasSubstr("Error: virtual bool KsModuleOpenstack::prepare_resource_before_backup(const bool&): "
                                       "server '" + server + "' has an " + disk +
                                       ", which neither volume snapshots nor an image of the server capture"));
            EXPECT_EQ(state().at("snapshots").as_array().size(), 0U) << "a snapshot was taken";
            EXPECT_EQ(objects(), before);
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_THAT(log, HasSubstr("Warning: The backup of server '" + server + "' leaves out its " + disk));
        const auto entries = archive_entries(root_ / "work" / (name + ".ksfd"));
        ASSERT_TRUE(entries.count("vm.config")) << result.output;
        const std::string& text = entries.at("vm.config");
        EXPECT_TRUE(text.ends_with("\nleft_out " + disk)) << text;
        server_conf record;
        kestrel::parse_config_text(text, record);
        EXPECT_EQ(record.id, server);
    }
}

// SIGTERM while the backup waits on the cloud: exit 17, and nothing the run
// made stays in the cloud. The cloud answers slowly so that the signal meets
// each stage: the snapshot wait, the copy's creation, its attachment.
TEST_F(OpenstackBackupProgram, TerminatedBackupLeavesNothing) {
    const std::string server = seed_server("SHUTOFF", 2);
    const auto before = objects();
    const fs::path work = root_ / "work";
    // "action": the createImage that takes both volumes at one moment.
    for (const char* stage : {"action", "volumes", "os-volume_attachments"}) {
        SCOPED_TRACE(stage);
        cloud_->control("DELETE", "/_fake/fault");
        const std::string name = std::string("term_") + (stage[0] == 'o' ? "attach" : stage);
        start_watch();
        auto running = devices_->start({KESTREL_PROGRAM, "-1", "-b", server, "--autonomous", "-d", work.string(),
                                        "-n", name},
                                       env());
        // Wait until the module's first request of that stage, then stop it.
        bool reached = false;
        for (int i = 0; i < 1000 && !reached; ++i) {
            const auto logged = cloud_->requests();
            for (const auto& r : logged)
                if (r.at("method").as_string() == "POST" &&
                    std::string(r.at("path").as_string()).ends_with(stage))
                    reached = true;
            if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(reached);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The module, not the harness: the harness forwards nothing.
        const std::string pid_line = running.output();
        const auto at = pid_line.find("MODULE PID:");
        ASSERT_NE(at, std::string::npos) << pid_line;
        const int pid = std::stoi(pid_line.substr(at + 11));
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(pid, SIGTERM);
        const auto result = running.wait();
        report_shutdown_time(stage, signalled);
        stop_watch();
        EXPECT_EQ(result.status, 17) << result.output;
        EXPECT_THAT(result.output, HasSubstr("Module was terminated. PID: "));
        EXPECT_EQ(objects(), before) << result.output;
        cloud_->control("DELETE", "/_fake/requests");
    }
}

// SIGTERM while the archiver reads the attached copies: the archiver is
// ended with the module, and the copies, their attachments, the snapshots
// and the task's files are removed; exit 17.
TEST_F(OpenstackBackupProgram, TerminatedWhileArchivingLeavesNothing) {
    const std::string server = seed_server("SHUTOFF", 2);
    const auto before = objects();
    const fs::path work = root_ / "work";
    extra_env_["KSFD_STANDIN_SLEEP_MS"] = "60000";
    start_watch();
    auto running =
        devices_->start({KESTREL_PROGRAM, "-1", "-b", server, "--autonomous", "-d", work.string(), "-n", "arch"}, env());
    const std::string output = output_once(running, "KSFD PID: ");
    const auto ksfd_at = output.find("KSFD PID: ");
    ASSERT_NE(ksfd_at, std::string::npos) << output;
    const int ksfd = std::stoi(output.substr(ksfd_at + 10));
    EXPECT_NE(objects(), before) << "the copies are attached while the archiver runs";
    const int module = std::stoi(output.substr(output.find("MODULE PID:") + 11));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(module, SIGTERM);
    const auto result = running.wait();
    report_shutdown_time("archiver", signalled);
    stop_watch();

    EXPECT_EQ(result.status, 17) << result.output;
    EXPECT_THAT(result.output, HasSubstr("Module was terminated. PID: "));
    EXPECT_EQ(objects(), before) << result.output;
    // Gone or a zombie that only waits for its new parent to reap it.
    bool archiver_gone = false;
    for (int i = 0; i < 250 && !archiver_gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(ksfd) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto paren = text.rfind(')');
        archiver_gone = !stat || paren == std::string::npos || text.substr(paren + 2, 1) == "Z";
        if (!archiver_gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(archiver_gone) << "the archiver outlived the module";
    EXPECT_FALSE(fs::exists(work / "arch.vm.config") || fs::exists(work / "arch_vdb.config") ||
                 fs::exists(work / "arch.ksfd.list"));
}

// The second copy cannot be attached: the run fails with 6 and removes both
// snapshots and both copies, detaching the first one.
TEST_F(OpenstackBackupProgram, SecondAttachmentFailsAndLeavesNothing) {
    const std::string server = seed_server("SHUTOFF", 2);
    const auto before = objects();
    cloud_->fault(R"([{"method": "POST", "path": "/os-volume_attachments$", "delay": 0.01, "times": 1},
                      {"method": "POST", "path": "/os-volume_attachments$", "status": 500, "times": 1}])");

    const auto result = backup({"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", "f2"});

    EXPECT_EQ(result.status, 6) << result.output;
    EXPECT_THAT(result.output, HasSubstr("' was successfully attached to VM '"));
    EXPECT_THAT(result.output, HasSubstr(": unable to attach volume '"));
    EXPECT_THAT(result.output, ::testing::Not(HasSubstr("File list to backup:")));
    EXPECT_EQ(objects(), before) << result.output;
}

}  // namespace

namespace {

// A server booted from an image: its root disk is copied through a temporary
// image (verified, then deleted) into the archive as root_disk.img with its
// record root_disk.conf, with or without data volumes.
class RootDiskBackup : public OpenstackBackupProgram {
protected:
    void SetUp() override {
        OpenstackBackupProgram::SetUp();
        if (IsSkipped()) return;
        write_module_conf("image_url " + cloud_->http_base() + "/image\n");
        root_disk_ = volume_bytes(7, 3 * 65536 + 123);
        std::ofstream(root_ / "root_disk", std::ios::binary) << root_disk_;
    }

    // A server booted from the seeded image with `volumes` data volumes whose
    // root disk holds root_disk_.
    std::string seed_image_server(int volumes) {
        const std::string image(state().at("images").at(0).at("id").as_string());
        boost::json::array list;
        for (int i = 0; i < volumes; ++i) list.push_back(boost::json::object{{"size", 1}});
        const auto seeded = cloud_->control(
            "POST", "/_fake/seed",
            boost::json::serialize(boost::json::object{
                {"servers", boost::json::array{boost::json::object{{"name", "img"},
                                                                   {"status", "SHUTOFF"},
                                                                   {"image", image},
                                                                   {"root_disk_file", (root_ / "root_disk").string()},
                                                                   {"volumes", list}}}}}));
        for (int i = 0; i < volumes; ++i) {
            const std::string name = std::string("vd") + char('b' + i);
            bytes_[name] = volume_bytes(i, 256 * 1024);
            devices_->add_disk(name, "", bytes_[name]);
        }
        return std::string(seeded.at("servers").at(0).as_string());
    }

    // The images a task made (they carry its mark).
    static std::vector<std::string> temporary_images() {
        std::vector<std::string> found;
        const auto s = state();
        for (const auto& image : s.at("images").as_array())
            if (image.at("properties").as_object().contains("kestrel_task")) found.emplace_back(image.at("id").as_string());
        return found;
    }

    std::string root_disk_;
};

TEST_F(RootDiskBackup, RootDiskArchivedWithItsRecord) {
    for (const int volumes : {1, 0}) {
        SCOPED_TRACE(std::to_string(volumes) + " data volumes");
        const std::string server = seed_image_server(volumes);
        const std::string name = "img" + std::to_string(volumes);
        const std::string base = (root_ / "work").string() + "/" + name;

        const auto result = backup({"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", name});

        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_THAT(result.output, HasSubstr(base + ".root_disk : root_disk.img\n"));
        EXPECT_THAT(result.output, HasSubstr(base + ".root_disk.config : root_disk.conf\n"));
        const auto entries = archive_entries(base + ".ksfd");
        ASSERT_TRUE(entries.count("root_disk.img")) << result.output;
        EXPECT_TRUE(entries.at("root_disk.img") == root_disk_) << "root disk bytes differ";
        ASSERT_TRUE(entries.count("root_disk.conf"));
        const std::string& record = entries.at("root_disk.conf");
        for (const char* expected : {"qcow2", "bare", "/dev/vda", "instance_uuid", "sha512"})
            EXPECT_THAT(record, HasSubstr(expected)) << expected;
        EXPECT_THAT(record, HasSubstr(server));
        EXPECT_THAT(record, ::testing::Not(HasSubstr("kestrel_task")));
        EXPECT_EQ(entries.count("vdb"), static_cast<std::size_t>(volumes));
        if (volumes == 1) EXPECT_TRUE(entries.at("vdb") == bytes_["vdb"]);
        EXPECT_EQ(temporary_images(), std::vector<std::string>{}) << result.output;
        EXPECT_FALSE(fs::exists(base + ".root_disk") || fs::exists(base + ".root_disk.config"));
    }
}

// Every fault fails the backup with exit 6 and its message, and leaves no
// image in the cloud and no root disk file.
TEST_F(RootDiskBackup, FaultsFailAndLeaveNothing) {
    struct Case {
        const char* name;
        const char* fault;
        const char* message;
    } cases[] = {
        {"killed", R"({"method": "POST", "path": "/servers/[^/]+/action$", "final": "killed"})",
         "' has unexpected status: killed"},
        {"badhash", R"({"method": "POST", "path": "/servers/[^/]+/action$", "bad_hash": true})", "sha512 of the data of"},
        {"cut", R"({"method": "GET", "path": "/images/[^/]+/file$", "cut": true})", "failed:"},
        {"refused", R"({"method": "POST", "path": "/servers/[^/]+/action$", "status": 409})",
         "unable to create an image of the root disk of server"},
    };
    const std::string server = seed_image_server(1);
    const auto before = objects();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->fault(c.fault);
        const std::string base = (root_ / "work").string() + "/" + c.name;

        const auto result = backup({"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", c.name});

        EXPECT_EQ(result.status, 6) << result.output;
        EXPECT_THAT(result.output, HasSubstr(c.message)) << result.output;
        EXPECT_THAT(result.output, ::testing::Not(HasSubstr("File list to backup:")));
        EXPECT_EQ(temporary_images(), std::vector<std::string>{}) << result.output;
        EXPECT_EQ(objects(), before) << result.output;
        EXPECT_FALSE(fs::exists(base + ".root_disk") || fs::exists(base + ".root_disk.config"));
    }
}

}  // namespace
