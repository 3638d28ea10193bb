// Backup preparation, release and archiving against the fake cloud: every
// cloud call of the backup path failing, and what is left afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/fake_cloud_fixture.h"
#include "openstack_api/log_capture.h"
#include "openstack_api/curl_api.h"
#include "openstack_module/image_boot.h"
#include "openstack_module/ks_module_openstack.h"
#include "support/devtools_state.h"
#include "support/scratch_dir.h"
#include "utils/poll_wait.h"

namespace fs = std::filesystem;
using kestrel_test::FakeCloud;

namespace {

// What a backup may leave behind: snapshots, volumes and attachments.
struct CloudObjects {
    std::set<std::string> snapshots, volumes, attachments;
    bool operator==(const CloudObjects&) const = default;
};

std::string dump(const CloudObjects& objects) {
    std::string out = "snapshots:";
    for (const auto& id : objects.snapshots) out += " " + id;
    out += "\nvolumes:";
    for (const auto& id : objects.volumes) out += " " + id;
    out += "\nattachments:";
    for (const auto& id : objects.attachments) out += " " + id;
    return out;
}

class BackupPreparation : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cloud_ = std::make_unique<FakeCloud>(); }
    static void TearDownTestSuite() { cloud_.reset(); }

    void SetUp() override {
        cloud_->reset();
        cloud_->config(R"({"transition_polls": 0})");
        scratch_ = std::make_unique<kestrel_test::ScratchDir>("ks_backup_test_");
        dir_ = scratch_->path();
        fs::create_directories(dir_ / "root");
        fs::create_directories(dir_ / "tmp");
        ::setenv("KESTREL_ROOT", (dir_ / "root").c_str(), 1);
        previous_sleeper_ = kestrel::PollWait::set_sleeper([this](std::chrono::milliseconds) { ++sleeps_; });
        devices_ = std::make_unique<kestrel_test::DevtoolsState>(dir_ / "devstate");
        devtools_env_ = std::make_unique<kestrel_test::ScopedDevtoolsEnv>(*devices_);
    }
    void TearDown() override {
        devtools_env_.reset();
        kestrel::PollWait::set_sleeper(previous_sleeper_);
        ::unsetenv("KESTREL_ROOT");
        scratch_.reset();
    }

    /// A server with `volumes` volumes (1 and 2 GB) in the given status.
    std::string seed_server(const std::string& status, int volumes = 2) {
        boost::json::array list;
        for (int i = 0; i < volumes; ++i) list.push_back(boost::json::object{{"size", i + 1}});
        boost::json::object server{{"name", "web"},
                                   {"status", status},
                                   {"volumes", list},
                                   {"networks", boost::json::array{boost::json::object{{"name", "private"}}}}};
        const auto answer = cloud_->control(
            "POST", "/_fake/seed", boost::json::serialize(boost::json::object{{"servers", boost::json::array{server}}}));
        return std::string(answer.at("servers").at(0).as_string());
    }

    std::unique_ptr<KsModuleOpenstack> make_module(const std::string& server) {
        auto module = std::make_unique<KsModuleOpenstack>(KsModuleOptions{});
        module->options.backup_type = 1;
        module->options.resource = server;
        module->options.tmp_operation_directory = (dir_ / "tmp").string();
        module->options.archive_name = "copy1";
        module->config = cloud_->make_conf();
        // These tests follow each volume's own snapshot requests: the one
        // createImage of a volume-backed server has program tests of its own.
        module->config.snapshot_consistency = kestrel::openstack::SnapshotConsistency::per_volume;
        fs::create_directories(module->snapshot_directory_path());
        return module;
    }

    static CloudObjects objects() {
        const auto state = cloud_->control("GET", "/_fake/state");
        CloudObjects found;
        // An object whose deletion the cloud accepted counts as gone.
        auto alive = [](const boost::json::value& item) { return item.at("status").as_string() != "deleting"; };
        for (const auto& s : state.at("snapshots").as_array())
            if (alive(s)) found.snapshots.insert(std::string(s.at("id").as_string()));
        for (const auto& v : state.at("volumes").as_array())
            if (alive(v)) found.volumes.insert(std::string(v.at("id").as_string()));
        for (const auto& a : state.at("attachments").as_array())
            found.attachments.insert(std::string(a.at("server_id").as_string()) + "/" +
                                     std::string(a.at("volume_id").as_string()));
        return found;
    }

    /// Volume ids attached to `server`, in its order.
    static std::vector<std::string> server_volumes(const std::string& server) {
        std::vector<std::string> ids;
        const auto state = cloud_->control("GET", "/_fake/state");
        for (const auto& s : state.at("servers").as_array()) {
            if (s.at("id").as_string() != server) continue;
            for (const auto& id : s.at("volumes_attached").as_array()) ids.emplace_back(id.as_string());
        }
        return ids;
    }

    /// Attached volumes of the Kestrel VM other than its own boot volume.
    static std::vector<std::string> kestrel_copies() {
        const auto state = cloud_->control("GET", "/_fake/state");
        std::vector<std::string> ids;
        for (const auto& a : state.at("attachments").as_array()) {
            if (a.at("kestrel_vm").as_bool() && a.at("device").as_string() != "/dev/vda")
                ids.emplace_back(a.at("volume_id").as_string());
        }
        return ids;
    }

    static inline std::unique_ptr<FakeCloud> cloud_;
    std::unique_ptr<kestrel_test::ScratchDir> scratch_;
    fs::path dir_;
    kestrel_test::LogCapture log_;
    int sleeps_ = 0;
    std::unique_ptr<kestrel_test::DevtoolsState> devices_;
    std::unique_ptr<kestrel_test::ScopedDevtoolsEnv> devtools_env_;

private:
    kestrel::PollWait::Sleeper previous_sleeper_;
};

struct CloudFault {
    const char* name;
    const char* fault;     // JSON of the fault, ID replaced by the server id
    const char* message;   // text of the Error message that must appear
    // The object frozen in "creating" ("snapshots" or "volumes"): the cloud
    // refuses to delete it, so the clean-up can only ask and report.
    const char* stuck_kind = nullptr;
};

std::string with_server(std::string text, const std::string& id) {
    for (auto at = text.find("ID"); at != std::string::npos; at = text.find("ID", at + id.size()))
        text.replace(at, 2, id);
    return text;
}

}  // namespace

// The root disk of a server booted from an image is no volume; one made with
// both an image and a boot volume has that volume at the root device.
TEST(ImageBoot, RootDiskThatIsNoVolume) {
    struct Case {
        const char* what;
        const char* image;
        std::vector<std::string> devices;
        bool from_image;
    };
    for (const Case& c : {Case{"volume-backed", "", {"/dev/vda", "/dev/vdb"}, false},
                          Case{"image, no volume", "img", {}, true},
                          Case{"image, data volumes", "img", {"/dev/vdb", "/dev/vdc"}, true},
                          Case{"image and boot volume", "img", {"/dev/vda"}, false},
                          Case{"image and boot volume on scsi", "img", {"/dev/sdb", "/dev/sda"}, false},
                          Case{"image, device not named yet", "img", {""}, true}}) {
        server_conf server;
        server.image_id = c.image;
        EXPECT_EQ(kestrel::openstack::boots_from_image(server, c.devices), c.from_image) << c.what;
    }
}

class BackupCloudFault : public BackupPreparation, public ::testing::WithParamInterface<CloudFault> {};

// Each failing cloud call ends preparation with its message and leaves no
// snapshot, volume or attachment of the run in the cloud.
TEST_P(BackupCloudFault, FailsWithItsMessageAndLeavesNothing) {
    const auto& param = GetParam();
    const std::string server = seed_server("SHUTOFF");
    auto module = make_module(server);
    const CloudObjects before = objects();
    if (param.fault != nullptr) cloud_->fault(with_server(param.fault, server));

    EXPECT_FALSE(module->prepare_resource_before_backup(false));

    EXPECT_TRUE(log_.contains(param.message)) << log_.dump();
    EXPECT_TRUE(log_.contains("Error: virtual bool KsModuleOpenstack::prepare_resource_before_backup(const bool&): "))
        << log_.dump();
    CloudObjects after = objects();
    if (param.stuck_kind != nullptr) {
        auto& kind = std::string(param.stuck_kind) == "snapshots" ? after.snapshots : after.volumes;
        const auto& was = std::string(param.stuck_kind) == "snapshots" ? before.snapshots : before.volumes;
        std::vector<std::string> left;
        for (const auto& id : kind)
            if (!was.count(id)) left.push_back(id);
        ASSERT_EQ(left.size(), 1U) << dump(after);
        EXPECT_TRUE(log_.contains(left.front() + "")) << log_.dump();
        bool delete_asked = false;
        for (const auto& r : cloud_->requests())
            delete_asked = delete_asked || (r.at("method").as_string() == "DELETE" &&
                                            std::string(r.at("path").as_string()).ends_with(left.front()));
        EXPECT_TRUE(delete_asked) << "no DELETE for the stuck object " << left.front();
        kind.erase(left.front());
    }
    EXPECT_EQ(after, before) << "before:\n" << dump(before) << "\nafter:\n" << dump(after);
    EXPECT_TRUE(kestrel_copies().empty());
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, BackupCloudFault,
    ::testing::Values(
        CloudFault{"ApiVersion", R"({"method": "GET", "path": "^/$", "status": 500, "times": -1})",
                   ": unable to get API version" },
        CloudFault{"ServerList", R"({"method": "GET", "path": "/servers/detail$", "status": 500, "times": -1})",
                   ": unable to get status of VM " },
        CloudFault{"ServerConfig", R"({"method": "GET", "path": "/servers/ID$", "status": 500, "times": -1})",
                   ": unable to get VM configuration: '" },
        CloudFault{"ServerConfigMalformed",
                   R"({"method": "GET", "path": "/servers/ID$", "status": 200, "body": "{\"server\": [}"})",
                   ": unable to get VM configuration: '" },
        CloudFault{"PortInterfaces", R"({"method": "GET", "path": "/os-interface$", "status": 500})",
                   ": unable to get list of Port Interfaces for server '" },
        CloudFault{"VolumeInfo", R"({"method": "GET", "path": "/volumes/[^/]+$", "status": 500, "times": -1})",
                   ": unable to get information for volume: '" },
        CloudFault{"SecondSnapshot",
                   R"([{"method": "POST", "path": "/snapshots$", "times": 1, "delay": 0.01},
                       {"method": "POST", "path": "/snapshots$", "status": 500, "times": 1}])",
                   ": unable to create snapshot for volume: '" },
        CloudFault{"SnapshotMalformedAnswer",
                   R"({"method": "POST", "path": "/snapshots$", "status": 202, "body": "{\"snapshot\": [}"})",
                   ": unable to create snapshot for volume: '" },
        CloudFault{"SnapshotError", R"({"method": "POST", "path": "/snapshots$", "stuck": "error"})",
                   "' has unexpected status: error" },
        CloudFault{"SnapshotStuck", R"({"method": "POST", "path": "/snapshots$", "stuck": "creating"})",
                   "'. Break by timeout 300", "snapshots"},
        CloudFault{"SnapshotStatus", R"({"method": "GET", "path": "/snapshots/[^/]+$", "status": 500})",
                   ": unable to get status of snapshot: '" },
        CloudFault{"CreateVolume", R"({"method": "POST", "path": "/volumes$", "status": 500})",
                   ": unable to create volume from snapshot : '" },
        CloudFault{"VolumeError", R"({"method": "POST", "path": "/volumes$", "stuck": "error"})",
                   "' has unexpected status: error" },
        CloudFault{"VolumeStuck", R"({"method": "POST", "path": "/volumes$", "stuck": "creating"})",
                   ": can't create volume: '", "volumes"},
        // The two source volumes are read twice first (for the capacity
        // check and for their snapshots); the next two reads are the copies'
        // statuses in their one wait, the seventh the first copy's
        // attachment status.
        CloudFault{"VolumeStatusMalformed",
                   R"([{"method": "GET", "path": "/volumes/[^/]+$", "times": 4, "delay": 0.001},
                       {"method": "GET", "path": "/volumes/[^/]+$", "status": 200, "body": "{\"volume\": [}"}])",
                   ": unable to get status of volume: '" },
        CloudFault{"AttachmentStatus",
                   R"([{"method": "GET", "path": "/volumes/[^/]+$", "times": 6, "delay": 0.001},
                       {"method": "GET", "path": "/volumes/[^/]+$", "status": 500}])",
                   ": unable to get status of volume: '" },
        CloudFault{"Attach", R"({"method": "POST", "path": "/os-volume_attachments$", "status": 500})",
                   ": unable to attach volume '" },
        CloudFault{"AttachStuck", R"({"method": "POST", "path": "/os-volume_attachments$", "stuck": "attaching"})",
                   ": unable to attach volume: '" },
        CloudFault{"NoDevice", nullptr, ": unable to get name of block device after the disk '" }),
    [](const ::testing::TestParamInfo<CloudFault>& info) { return std::string(info.param.name); });

// An operation directory left from an earlier run stops preparation before
// anything exists in the cloud. The reference snapshot file of -s goes with
// it, except in autonomous mode, where that file is the operator's own and
// every later incremental and restore needs it.
TEST_F(BackupPreparation, ExistingOperationDirectoryFailsFirst) {
    for (const bool autonomous : {false, true}) {
        SCOPED_TRACE(autonomous ? "autonomous" : "client");
        const std::string server = seed_server("SHUTOFF");
        auto module = make_module(server);
        const fs::path reference = dir_ / "previous.snap";
        std::ofstream(reference) << "reference";
        module->options.reference_snapshot = reference.string();
        module->options.autonomous = autonomous;
        fs::create_directories(dir_ / "tmp" / "copy1");
        const CloudObjects before = objects();

        EXPECT_FALSE(module->prepare_resource_before_backup(false));

        EXPECT_TRUE(log_.contains(": can't create directory: " + (dir_ / "tmp" / "copy1").string())) << log_.dump();
        EXPECT_EQ(fs::exists(reference), autonomous);
        EXPECT_EQ(objects(), before);
        EXPECT_FALSE(fs::exists(dir_ / "tmp" / "copy1.vm.config"));
    }
}

// A snapshot request that fails while earlier snapshots are still being made:
// the service refuses to delete a snapshot in "creating", so the clean-up
// waits for it first and nothing stays behind.
TEST_F(BackupPreparation, FailedLaterSnapshotWaitsForEarlierOnesBeforeRemovingThem) {
    const std::string server = seed_server("SHUTOFF");
    auto module = make_module(server);
    const CloudObjects before = objects();
    cloud_->config(R"({"transition_polls": 3})");
    cloud_->fault(R"({"method": "POST", "path": "/snapshots$", "delay": 0, "times": 1})");
    cloud_->fault(R"({"method": "POST", "path": "/snapshots$", "status": 500, "times": 1})");

    EXPECT_FALSE(module->prepare_resource_before_backup(false));

    cloud_->config(R"({"transition_polls": 0})");
    EXPECT_EQ(objects(), before) << dump(objects()) << "\n" << log_.dump();
}

// The copies are all asked for before any is waited for, then waited for in
// one wait that asks each copy once a second until it is made, and only then
// attached, one after another. A copy that cannot be asked for while the
// others are being made still leaves nothing behind.
TEST_F(BackupPreparation, CopiesAreMadeTogetherAndAttachedInTurn) {
    for (const bool third_fails : {false, true}) {
        SCOPED_TRACE(third_fails ? "third copy refused" : "all copies made");
        const std::string server = seed_server("SHUTOFF", 3);
        const auto sources = server_volumes(server);
        auto module = make_module(server);
        fs::remove_all(dir_ / "tmp" / "copy1");
        const CloudObjects before = objects();
        cloud_->config(R"({"volume_creation_polls": 3})");
        if (third_fails)
            cloud_->fault(R"([{"method": "POST", "path": "/volumes$", "times": 2, "delay": 0},
                              {"method": "POST", "path": "/volumes$", "status": 500, "times": 1}])");
        cloud_->control("DELETE", "/_fake/requests");
        log_.clear();

        EXPECT_FALSE(module->prepare_resource_before_backup(false));  // no device is listed for the copies

        cloud_->control("DELETE", "/_fake/fault");
        cloud_->config(R"({"volume_creation_polls": null})");
        EXPECT_EQ(objects(), before) << dump(objects()) << "\n" << log_.dump();
        // The copies' requests: made, polled (by copy), attached.
        std::vector<std::string> events, copies;
        for (const auto& r : cloud_->requests()) {
            const std::string method(r.at("method").as_string()), path(r.at("path").as_string());
            const std::string id = path.substr(path.rfind('/') + 1);
            if (method == "POST" && path.ends_with("/volumes")) events.push_back("create");
            if (method == "POST" && path.ends_with("/os-volume_attachments")) events.push_back("attach");
            // The list after the refused create looks for a copy made after all.
            if (method == "GET" && path.find("/volumes/") != std::string::npos && id != "detail" &&
                std::find(sources.begin(), sources.end(), id) == sources.end()) {
                events.push_back(id);
                if (std::find(copies.begin(), copies.end(), id) == copies.end()) copies.push_back(id);
            }
        }
        std::vector<std::string> expected{"create", "create", "create"};
        if (third_fails) {
            EXPECT_TRUE(log_.contains(": unable to create volume from snapshot : '")) << log_.dump();
            EXPECT_EQ(copies.size(), 2U);  // both in flight when the third was refused, then removed
        } else {
            ASSERT_EQ(copies.size(), 3U) << ::testing::PrintToString(events);
            // Three passes find each copy "creating", the fourth "available";
            // then the first copy is attached (its device is not found).
            for (int pass = 0; pass < 4; ++pass) expected.insert(expected.end(), copies.begin(), copies.end());
            expected.insert(expected.end(), {"attach", copies.front()});
        }
        ASSERT_GE(events.size(), expected.size()) << ::testing::PrintToString(events);
        EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + static_cast<long>(expected.size())),
                  expected);
    }
}

// The interim states end exactly at the last permitted poll of each wait
// (snapshots, new volume, attachment), so no wait gives up early; the run
// then stops at the device search, which the test does not satisfy.
TEST_F(BackupPreparation, WaitsAcceptTheLastPoll) {
    const std::string server = seed_server("SHUTOFF", 1);
    auto module = make_module(server);
    cloud_->config(R"({"transition_polls": 299})");
    const CloudObjects before = objects();

    EXPECT_FALSE(module->prepare_resource_before_backup(false));

    EXPECT_FALSE(log_.contains("Break by timeout")) << log_.dump();
    EXPECT_TRUE(log_.contains("All snapshots are available now"));
    EXPECT_TRUE(log_.contains("' is available now"));
    EXPECT_TRUE(log_.contains(": unable to get name of block device after the disk '")) << log_.dump();
    cloud_->config(R"({"transition_polls": 0})");
    EXPECT_EQ(objects(), before) << dump(objects()) << "\n" << log_.dump();
}

// A device that lsblk reports but that is no block device fails the check;
// the copy is detached and deleted with its snapshot.
TEST_F(BackupPreparation, DeviceThatIsNoBlockDeviceIsCleanedUp) {
    const std::string server = seed_server("SHUTOFF", 1);
    auto module = make_module(server);
    const CloudObjects before = objects();
    // The serial of the copy is unknown before it exists: list a name for
    // every serial the udevadm stand-in may be asked about by answering
    // lsblk with the copy once the cloud shows it attached.
    cloud_->fault(R"({"method": "POST", "path": "/os-volume_attachments$", "delay": 0.01})");
    std::thread watcher([&] {
        for (int i = 0; i < 2000; ++i) {
            const auto copies = kestrel_copies();
            if (!copies.empty()) {
                devices_->add_device("kstestnodev", copies.front().substr(0, 20));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const bool prepared = module->prepare_resource_before_backup(false);
    watcher.join();

    EXPECT_FALSE(prepared);
    EXPECT_FALSE(log_.contains(": unable to get name of block device")) << log_.dump();
    EXPECT_FALSE(log_.contains("' was successfully attached to VM '")) << log_.dump();
    EXPECT_EQ(objects(), before) << dump(objects()) << "\n" << log_.dump();
}

// An exception once the first snapshot exists (here thrown by a poll's
// sleep) still removes everything the run made: thrown while waiting for the
// snapshot, for the copy, and for the copy's attachment.
TEST_F(BackupPreparation, ExceptionAfterTheFirstSnapshotLeavesNothing) {
    const std::string server = seed_server("SHUTOFF", 1);
    const CloudObjects before = objects();
    for (int at : {1, 2, 3}) {  // the sleep that throws: each wait polls once
        SCOPED_TRACE("exception at sleep " + std::to_string(at));
        auto module = make_module(server);
        fs::remove_all(dir_ / "tmp" / "copy1");
        int sleeps = 0;
        CloudObjects when_thrown;
        kestrel::PollWait::set_sleeper([&](std::chrono::milliseconds) {
            if (++sleeps != at) return;
            when_thrown = objects();
            throw std::runtime_error("interrupted poll");
        });
        log_.clear();

        EXPECT_FALSE(module->prepare_resource_before_backup(false));

        EXPECT_TRUE(log_.contains("Error: virtual bool KsModuleOpenstack::prepare_resource_before_backup(const "
                                  "bool&): exception:interrupted poll"))
            << log_.dump();
        // What the run had made when the exception came.
        EXPECT_EQ(when_thrown.snapshots.size(), before.snapshots.size() + 1) << dump(when_thrown);
        EXPECT_EQ(when_thrown.volumes.size(), before.volumes.size() + (at >= 2 ? 1 : 0)) << dump(when_thrown);
        EXPECT_EQ(when_thrown.attachments.size(), before.attachments.size() + (at >= 3 ? 1 : 0))
            << dump(when_thrown);
        EXPECT_EQ(objects(), before) << dump(objects()) << "\n" << log_.dump();
    }
}

// A script time-out of the task that is no number ends preparation through
// its own exception handler (not the program's), before anything is made.
TEST_F(BackupPreparation, ScriptTimeOutThatIsNoNumberEndsPreparation) {
    const std::string server = seed_server("SHUTOFF", 1);
    auto module = make_module(server);
    module->special_params["execution_script_timeout"] = "soon";
    const CloudObjects before = objects();

    EXPECT_FALSE(module->prepare_resource_before_backup(false));

    EXPECT_TRUE(log_.contains("Error: virtual bool KsModuleOpenstack::prepare_resource_before_backup(const "
                              "bool&): exception:stoll"))
        << log_.dump();
    EXPECT_EQ(objects(), before);
}

// Release removes the run's copies, snapshots and files and reports the
// task; a failed login leaves everything in place.
TEST_F(BackupPreparation, ReleaseRemovesWhatTheRunMade) {
    for (const bool login_fails : {true, false}) {
        SCOPED_TRACE(login_fails ? "login fails" : "login works");
        const std::string server = seed_server("SHUTOFF", 1);
        auto module = make_module(server);
        const CloudObjects before = objects();

        // What a preparation leaves for the archiver: a snapshot, its copy
        // attached to the Kestrel VM and the three files.
        curlAPI api(module->config);
        volume source;
        ASSERT_EQ(api.get_volume_info(server_volumes(server).front(), source), 0);
        std::string snapshot;
        ASSERT_EQ(api.create_snapshot("copy1", source, snapshot), 0);
        std::string copy;
        std::string status;  // each read moves the object on to its final status
        ASSERT_EQ(api.get_snapshot_status(snapshot, status), 0);
        ASSERT_EQ(api.create_volume(source, copy, snapshot), 0);
        ASSERT_EQ(api.get_volume_status(copy, status), 0);
        ASSERT_EQ(api.attach_volume(module->config.kestrel_vm_id, copy), 0);
        ASSERT_EQ(api.get_volume_status(copy, status), 0);
        module->snapshot_ids.push_back(snapshot);
        module->temporary_volumes.push_back({copy, true, true});
        const fs::path list = dir_ / "tmp" / "copy1.ksfd.list", vm = dir_ / "tmp" / "copy1.vm.config",
                       vdb = dir_ / "tmp" / "copy1_vdb.config";
        for (const auto& file : {list, vm, vdb}) std::ofstream(file) << "x";
        module->options.resource_list_file = list.string();
        module->vm_config_path = vm.string();
        module->volume_config_files = {vdb.string(), (dir_ / "tmp" / "copy1_vdc.config").string()};
        if (login_fails)
            cloud_->fault(R"({"method": "POST", "path": "/auth/tokens$", "status": 401, "times": -1})");
        log_.clear();

        EXPECT_EQ(module->release_resource_after_backup(), !login_fails);

        cloud_->control("DELETE", "/_fake/fault");
        if (login_fails) {
            EXPECT_TRUE(log_.contains(": unable login to url: ")) << log_.dump();
            EXPECT_TRUE(fs::exists(list) && fs::exists(vm) && fs::exists(vdb));
            EXPECT_EQ(kestrel_copies(), std::vector<std::string>{copy});
            EXPECT_EQ(objects().snapshots.count(snapshot), 1U);
        } else {
            EXPECT_EQ(objects(), before) << dump(objects());
            EXPECT_FALSE(fs::exists(list) || fs::exists(vm) || fs::exists(vdb));
            EXPECT_FALSE(log_.contains("copy1_vdc.config")) << log_.dump();
            EXPECT_TRUE(log_.contains("Info: The task to make 1 backup of VM '" + server +
                                      "' completed successfully"))
                << log_.dump();
            EXPECT_EQ(log_.count("Error:"), 0) << log_.dump();
        }
    }
}

// Archiving deletes the server; a server that cannot be deleted, or a
// login that fails, is reported and the server stays.
TEST_F(BackupPreparation, ArchivingDeletesTheServer) {
    struct Case {
        const char* what;
        const char* fault;  // ID replaced by the server id
        const char* message;  // ID replaced as well
    };
    for (const Case& c : {Case{"delete works", nullptr, "Info: Server 'web is now deleted"},
                          Case{"delete fails", R"({"method": "DELETE", "path": "/servers/ID$", "status": 500})",
                               ": unable to delete server: 'ID'"},
                          Case{"login fails", R"({"method": "POST", "path": "/auth/tokens$", "status": 401})",
                               ": unable to get status of VM web"}}) {
        SCOPED_TRACE(c.what);
        const std::string server = seed_server("SHUTOFF", 1);
        auto module = make_module(server);
        module->server_name = "web";
        if (c.fault != nullptr) cloud_->fault(with_server(c.fault, server));
        log_.clear();

        module->make_archiving();

        bool exists = false;
        const auto state = cloud_->control("GET", "/_fake/state");
        for (const auto& s : state.at("servers").as_array())
            exists = exists || s.at("id").as_string() == server;
        EXPECT_EQ(exists, c.fault != nullptr);
        EXPECT_TRUE(log_.contains("Info: Archive (delete) the resource: " + server));
        EXPECT_TRUE(log_.contains(with_server(c.message, server))) << log_.dump();
    }
}

// A running server: a before script that fails inside the VM (through the
// guest agent) stops the backup before any snapshot exists.
TEST_F(BackupPreparation, FailingBeforeScriptStopsBeforeAnySnapshot) {
    const fs::path bin = dir_ / "bin", virsh_state = dir_ / "virsh";
    fs::create_directories(bin);
    fs::create_directories(virsh_state);
    fs::copy_file(KESTREL_SOURCE_DIR "/standins/virsh/virsh", bin / "virsh");
    // The login test to the hypervisor succeeds without a real ssh server.
    std::ofstream(bin / "ssh") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    std::ofstream(virsh_state / "config.json") << R"({"programs": {"/opt/kestrel/scripts/before.sh": {"exitcode": 3}}})";
    const char* path = std::getenv("PATH");
    const std::string old_path = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("KS_VIRSH_STATE", virsh_state.c_str(), 1);

    const std::string server = seed_server("ACTIVE", 1);
    auto module = make_module(server);
    module->special_params["script_before_snapshot"] = "/opt/kestrel/scripts/before.sh";
    const CloudObjects before = objects();

    const bool prepared = module->prepare_resource_before_backup(false);
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("KS_VIRSH_STATE");

    EXPECT_FALSE(prepared);
    EXPECT_TRUE(log_.contains("Info: Transport for remote script: virsh")) << log_.dump();
    EXPECT_TRUE(log_.contains(": internal VM script returned: 3")) << log_.dump();
    const std::string calls = [&] {
        std::ifstream in(virsh_state / "calls.jsonl");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    EXPECT_NE(calls.find("\"before\""), std::string::npos) << calls;
    for (const auto& r : cloud_->requests())
        EXPECT_FALSE(r.at("method").as_string() == "POST" &&
                     std::string(r.at("path").as_string()).ends_with("/snapshots"));
    EXPECT_EQ(objects(), before);
}

// A running server booted from an image, with a volume: an exception inside
// the freeze window (here thrown by the snapshot wait's sleep) thaws the
// guest before the clean-up removes what the run made.
TEST_F(BackupPreparation, ExceptionWhileFrozenThawsBeforeTheCleanUp) {
    const fs::path bin = dir_ / "bin", virsh_state = dir_ / "virsh";
    fs::create_directories(bin);
    fs::create_directories(virsh_state);
    fs::copy_file(KESTREL_SOURCE_DIR "/standins/virsh/virsh", bin / "virsh");
    std::ofstream(bin / "ssh") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    std::ofstream(virsh_state / "config.json")
        << boost::json::serialize(boost::json::object{{"cloud", cloud_->http_base()}});
    const char* path = std::getenv("PATH");
    const std::string old_path = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("KS_VIRSH_STATE", virsh_state.c_str(), 1);
    std::ofstream(dir_ / "root_disk", std::ios::binary) << std::string(4096, 'r');
    const std::string image(cloud_->control("GET", "/_fake/state").at("images").at(0).at("id").as_string());
    const auto seeded = cloud_->control(
        "POST", "/_fake/seed",
        boost::json::serialize(boost::json::object{
            {"servers", boost::json::array{boost::json::object{
                            {"name", "db"},
                            {"status", "ACTIVE"},
                            {"image", image},
                            {"root_disk_file", (dir_ / "root_disk").string()},
                            {"volumes", boost::json::array{boost::json::object{{"size", 1}}}}}}}}));
    const std::string server(seeded.at("servers").at(0).as_string());
    auto module = make_module(server);
    module->config.snapshot_consistency = kestrel::openstack::SnapshotConsistency::automatic;
    const CloudObjects before = objects();
    cloud_->control("DELETE", "/_fake/requests");
    // The first sleep while the guest is frozen throws: the snapshot wait's.
    bool thrown = false;
    kestrel::PollWait::set_sleeper([&](std::chrono::milliseconds) {
        std::ifstream in(virsh_state / "state.json");
        const std::string agent{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (thrown || agent.find("\"frozen\": [\"") == std::string::npos) return;
        thrown = true;
        throw std::runtime_error("interrupted poll");
    });

    const bool prepared = module->prepare_resource_before_backup(false);
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("KS_VIRSH_STATE");

    EXPECT_FALSE(prepared);
    EXPECT_TRUE(log_.contains("exception:interrupted poll")) << log_.dump();
    EXPECT_TRUE(log_.contains("' thawed after ")) << log_.dump();
    std::size_t thawed_at = 0;
    const auto state = cloud_->control("GET", "/_fake/state");
    for (const auto& s : state.at("servers").as_array()) {
        if (s.at("id").as_string() != server) continue;
        EXPECT_EQ(boost::json::serialize(s.at("agent_events")), R"(["freeze","thaw"])");
        const auto* marks = s.as_object().if_contains("agent_marks");
        if (marks != nullptr && marks->as_array().size() == 2)
            thawed_at = static_cast<std::size_t>(marks->as_array()[1].at("at").as_int64());
    }
    const auto log = cloud_->requests();
    std::size_t first_delete = log.size();
    for (std::size_t i = 0; i < log.size() && first_delete == log.size(); ++i)
        if (log[i].at("method").as_string() == "DELETE") first_delete = i;
    EXPECT_LT(first_delete, log.size());
    EXPECT_LE(thawed_at, first_delete);
    EXPECT_EQ(objects(), before) << dump(objects()) << "\n" << log_.dump();
}
