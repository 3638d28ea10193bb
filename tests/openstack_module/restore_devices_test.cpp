// Restore of volumes and deployment with real block devices: the test program
// starts itself inside the device harness (loop devices over files of the
// test, private mount namespace) as the "child", which runs the module's
// restore against the fake cloud; the parent lists each volume's disk once
// the cloud shows it attached to the Kestrel VM and checks the bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockdev/block_devices.h"
#include "openstack_module/restore_support.h"
#include "support/device_harness.h"

namespace {

using ::testing::HasSubstr;
using namespace restore_test;
using kestrel_test::DeviceHarness;

constexpr const char* child_env = "KS_RESTORE_CHILD";

// ---- child side -----------------------------------------------------------

// Runs only when a parent test started it inside the harness; the spec file
// names the operation, the restore directory and the parameters.
TEST(RestoreDevnsChild, Run) {
    const char* spec_path = std::getenv(child_env);
    if (!spec_path) GTEST_SKIP() << "started only by the device restore tests, inside the device harness";
    const json::object spec = json::parse(read_text(spec_path)).as_object();
    kestrel_test::LogCapture log;
    kestrel::PollWait::set_sleeper([](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });

    KsModuleOptions options = kestrel::module::default_module_options();
    options.tmp_operation_directory = str(spec.at("restore_dir"));
    KsModuleOpenstack module(options);
    ASSERT_TRUE(module.load_module_config());
    for (const auto& [key, value] : spec.at("params").as_object()) module.special_params[key] = str(value);
    for (const auto& id : spec.at("networks").as_array()) module.restore_networks.push_back(str(id));

    int result = -1;
    const std::string op = str(spec.at("op"));
    if (op == "deployment") {
        result = module.deployment(false) ? 0 : 1;
    } else {
        server_conf server;
        ASSERT_EQ(module.fill_server_config(options.tmp_operation_directory, server), 0);
        std::vector<kestrel::openstack::volume_attachment_status> attachments;
        std::string boot;
        module.dd_block_size = 1;
        result = module.restore_volumes(server, options.tmp_operation_directory, {}, attachments, "", "", boot);
        std::cout << "BOOT=" << boot << "\n";
    }
    std::cout << log.dump() << "RESULT=" << result << std::endl;
}

// ---- parent side ----------------------------------------------------------

class RestoreDevicesTest : public RestoreCloudTest {
protected:
    void SetUp() override {
        if (auto why = DeviceHarness::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        RestoreCloudTest::SetUp();
        const conf c = cloud().make_conf();
        write_text(root_ / "etc/ks_module_openstack.conf",
                   "identity_url " + c.identity_url + "\ncompute_url " + c.compute_url + "\nvolume_url " +
                       c.volume_url + "\nproject_id " + c.project_id + "\nusername " + c.username + "\npassword " +
                       c.password + "\ndomain " + c.domain + "\nkestrel-vm-id " + c.kestrel_vm_id +
                       "\ntimeout 10\n");
    }

    struct Outcome {
        int result = -1;
        std::string output;
    };

    /// Runs `op` in the child among disks vdb and vdc of `disk_size` bytes;
    /// each is listed with the serial of the volume the cloud attaches there.
    Outcome run_child(const std::string& op, const json::object& params = {},
                      std::uintmax_t disk_size = 1 << 20) {
        DeviceHarness devices(root_ / ("devices" + std::to_string(++runs_)));
        disks_.clear();
        for (const char* name : {"vdb", "vdc"}) disks_[name] = devices.add_disk(name, "", disk_size);
        json::object spec{{"op", op}, {"restore_dir", restore_dir_.string()}, {"params", params},
                          {"networks", json::array(networks_.begin(), networks_.end())}};
        write_text(root_ / "child.json", json::serialize(spec));

        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) throw std::runtime_error("cannot find the test program");
        auto running = devices.start({std::string(self, n), "--gtest_filter=RestoreDevnsChild.Run"},
                                     {{"KESTREL_ROOT", root_.string()}, {child_env, (root_ / "child.json").string()}});
        std::set<std::string> listed;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (running.output().find("RESULT=") == std::string::npos &&
               running.output().find("[  FAILED  ]") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            for (const auto& a : list("attachments")) {
                const auto& o = a.as_object();
                if (!o.at("kestrel_vm").as_bool()) continue;
                const std::string device = str(o.at("device")).substr(5);  // "/dev/vdb" -> "vdb"
                if (!disks_.count(device) || listed.count(device)) continue;
                devices.state().add_device(device, kestrel::openstack::get_serial_from_uuid(str(o.at("volume_id"))));
                listed.insert(device);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto finished = running.wait();
        Outcome outcome;
        outcome.output = finished.output;
        const auto at = finished.output.find("RESULT=");
        if (at != std::string::npos) outcome.result = std::stoi(finished.output.substr(at + 7));
        return outcome;
    }

    /// The first `size` bytes of disk `name`.
    std::string disk_bytes(const std::string& name, std::size_t size) {
        return read_text(disks_.at(name)).substr(0, size);
    }

    std::map<std::string, fs::path> disks_;
    std::vector<std::string> networks_;
    int runs_ = 0;
};

/// Whether a volume made by the restore is still in the cloud (one being deleted counts as gone).
bool restored_volume_left(const json::value& v) {
    return str(v.at("name")).rfind("vol-", 0) == 0 && str(v.at("status")) != "deleting";
}

std::string pattern(char seed, std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 7 % 251);
    return text;
}

TEST_F(RestoreDevicesTest, VolumesAreMadeWrittenAndDetached) {
    server_conf server;
    server.name = "web";
    const std::string boot_bytes = pattern('a', 300000), data_bytes = pattern('q', 200000);
    write_restore_inputs(restore_dir_, server,
                         {recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, "vdb"),
                          recorded_volume("bbbb2222-0000-4000-8000-000000000002", "2", false, "vdc")},
                         {boot_bytes, data_bytes}, ids("images").at(0));
    cloud().config(R"({"volume_creation_polls": 2})");
    cloud().control("DELETE", "/_fake/requests");
    const Outcome outcome = run_child("restore_volumes");
    ASSERT_EQ(outcome.result, 0) << outcome.output;
    // Both volumes are asked for, then waited for in one wait (each polled
    // twice "creating", then "available") before the first is attached.
    std::vector<std::string> order;
    for (const auto& r : cloud().requests()) {
        const std::string method(r.at("method").as_string()), path(r.at("path").as_string());
        if (method == "POST" && path.ends_with("/volumes")) order.push_back("create");
        if (method == "POST" && path.ends_with("/os-volume_attachments")) order.push_back("attach");
        if (method == "GET" && path.find("/volumes/") != std::string::npos &&
            std::count(order.begin(), order.end(), "attach") == 0)
            order.push_back("poll");
    }
    ASSERT_GE(order.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2), (std::vector<std::string>{"create", "create"}));
    EXPECT_EQ(std::count(order.begin(), order.end(), "create"), 2);
    const auto first_attach = std::find(order.begin(), order.end(), "attach");
    EXPECT_EQ(std::count(order.begin(), first_attach, "poll"), 2 * 3) << ::testing::PrintToString(order);
    EXPECT_EQ(disk_bytes("vdb", boot_bytes.size()), boot_bytes);
    EXPECT_EQ(disk_bytes("vdc", data_bytes.size()), data_bytes);
    EXPECT_THAT(outcome.output, HasSubstr("The following volume(s) are now available after the restore:"));

    // Two new volumes, detached and available; the bootable one is the boot volume.
    std::vector<std::string> made;
    for (const auto& v : list("volumes")) {
        const auto& o = v.as_object();
        if (str(o.at("name")).rfind("vol-", 0) != 0) continue;
        made.push_back(str(o.at("id")));
        EXPECT_EQ(str(o.at("status")), "available");
    }
    ASSERT_EQ(made.size(), 2U);
    for (const auto& a : list("attachments"))  // only the Kestrel VM's own disk stays
        if (a.at("kestrel_vm").as_bool()) EXPECT_EQ(str(a.at("device")), "/dev/vda");
    EXPECT_THAT(outcome.output, HasSubstr("BOOT=" + made[0]));
}

// A failing copy, a missing image of the second volume and an exception (a
// device image name too long for the file system) all remove what was made.
TEST_F(RestoreDevicesTest, FailuresAfterTheFirstVolumeRemoveWhatWasMade) {
    struct Case {
        std::string second_device;
        bool write_image;
        std::string error;
    };
    const std::vector<Case> cases{
        {"vdc", false, "): restored device file '" + restore_dir_.string() + "/vdc' doesn't exist"},
        {std::string(300, 'x'), false, "): boost::filesystem:filesystem error: status: File name too long"},
    };
    for (const auto& c : cases) {
        fs::remove_all(restore_dir_);
        fs::create_directories(restore_dir_);
        server_conf server;
        server.name = "web";
        write_restore_inputs(restore_dir_, server,
                             {recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, "vdb"),
                              recorded_volume("bbbb2222-0000-4000-8000-000000000002", "1", false, c.second_device)},
                             {"boot"}, ids("images").at(0));
        const Outcome outcome = run_child("restore_volumes");
        EXPECT_EQ(outcome.result, 7) << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr(c.error));
        for (const auto& v : list("volumes"))
            EXPECT_FALSE(restored_volume_left(v)) << "left behind: " << json::serialize(v);
    }
}

TEST_F(RestoreDevicesTest, FailedCopyReportsTheOutputOfDd) {
    server_conf server;
    server.name = "web";
    // The image is larger than the disk: dd runs out of space.
    write_restore_inputs(restore_dir_, server,
                         {recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, "vdb")},
                         {pattern('z', 1 << 20)}, ids("images").at(0));
    const Outcome outcome = run_child("restore_volumes", {}, std::uintmax_t{64} * 1024);
    EXPECT_EQ(outcome.result, 7) << outcome.output;
    EXPECT_THAT(outcome.output, HasSubstr("): unable to copy archive to block device: "));
    EXPECT_THAT(outcome.output, HasSubstr("No space left on device"));
    for (const auto& v : list("volumes"))
        EXPECT_FALSE(restored_volume_left(v)) << "left behind: " << json::serialize(v);
}

// Deployment in a fresh process: the recorded server is rebuilt under the
// first free name, booting from the first volume's bytes, with the second
// volume attached and the recorded flavor, key pair, group and network.
TEST_F(RestoreDevicesTest, DeploymentRebuildsTheServer) {
    cloud().control("POST", "/_fake/seed", R"({"servers": [{"name": "web"}, {"name": "web_2"}]})");
    const std::string group = ids("server_groups").at(0);
    std::string fingerprint;
    for (const auto& k : list("keypairs"))
        if (str(k.at("name")) == "default-key") fingerprint = str(k.at("fingerprint"));
    server_conf server;
    server.name = "web";
    server.flavor_id = "2";
    server.key_name = "default-key";
    server.key_fingerprint = fingerprint;
    server.security_groups = {"default"};
    server.server_group_id = group;
    const std::string boot_bytes = pattern('b', 70000), data_bytes = pattern('d', 50000);
    write_restore_inputs(restore_dir_, server,
                         {recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, "vdb"),
                          recorded_volume("bbbb2222-0000-4000-8000-000000000002", "2", false, "vdc")},
                         {boot_bytes, data_bytes}, ids("images").at(0));
    networks_ = {network_id("public")};

    const Outcome outcome = run_child("deployment");
    ASSERT_EQ(outcome.result, 0) << outcome.output;
    EXPECT_EQ(disk_bytes("vdb", boot_bytes.size()), boot_bytes);
    EXPECT_EQ(disk_bytes("vdc", data_bytes.size()), data_bytes);

    json::object made;
    for (const auto& s : list("servers"))
        if (str(s.at("name")) == "web_3") made = s.as_object();
    ASSERT_FALSE(made.empty()) << outcome.output;
    EXPECT_EQ(str(made.at("status")), "ACTIVE");
    EXPECT_EQ(str(made.at("flavor")), "2");
    EXPECT_EQ(str(made.at("key_name")), "default-key");
    ASSERT_EQ(made.at("volumes_attached").as_array().size(), 2U);
    bool in_group = false;
    for (const auto& g : list("server_groups"))
        for (const auto& m : g.at("members").as_array()) in_group |= str(g.at("id")) == group && m == made.at("id");
    EXPECT_TRUE(in_group);
    EXPECT_THAT(json::serialize(made.at("ports")), HasSubstr(networks_[0]));
    for (const auto& a : list("attachments"))  // only the Kestrel VM's own disk stays
        if (a.at("kestrel_vm").as_bool()) EXPECT_EQ(str(a.at("device")), "/dev/vda");
}

// Keep name: a server of the recorded name with the same volume sizes is
// deleted and its volumes are overwritten in place; other sizes delete it whole.
TEST_F(RestoreDevicesTest, KeepNameTakesOverOrReplacesTheVolumes) {
    for (const bool same_sizes : {true, false}) {
        cloud().reset();
        cloud().config(R"({"transition_polls": 0})");
        fs::remove_all(restore_dir_);
        fs::create_directories(restore_dir_);
        const auto seeded = cloud().control(
            "POST", "/_fake/seed",
            same_sizes ? R"({"servers": [{"name": "app", "volumes": [{"size": 1, "bootable": true}, {"size": 2}]}]})"
                       : R"({"servers": [{"name": "app", "volumes": [{"size": 1, "bootable": true}, {"size": 3}]}]})");
        const std::string old_id = str(seeded.at("servers").at(0));
        std::vector<std::string> old_volumes;
        for (const auto& s : list("servers"))
            if (str(s.at("id")) == old_id)
                for (const auto& v : s.at("volumes_attached").as_array()) old_volumes.push_back(str(v));
        server_conf server;
        server.name = "app";
        server.flavor_id = "1";
        write_restore_inputs(restore_dir_, server,
                             {recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, "vdb"),
                              recorded_volume("bbbb2222-0000-4000-8000-000000000002", "2", false, "vdc")},
                             {"boot-bytes", "data-bytes"}, ids("images").at(0));
        networks_ = {network_id("private")};

        const Outcome outcome = run_child("deployment", {{"keep_original_vm_name", "true"}});
        ASSERT_EQ(outcome.result, 0) << outcome.output;
        EXPECT_EQ(disk_bytes("vdb", 10), "boot-bytes");
        json::object made;
        for (const auto& s : list("servers")) {
            EXPECT_NE(str(s.at("id")), old_id) << "the old server is gone";
            if (str(s.at("name")) == "app") made = s.as_object();
        }
        ASSERT_FALSE(made.empty()) << outcome.output;
        std::vector<std::string> now;
        for (const auto& v : made.at("volumes_attached").as_array()) now.push_back(str(v));
        std::set<std::string> existing_ids;
        for (const auto& v : list("volumes"))
            if (str(v.at("status")) != "deleting") existing_ids.insert(str(v.at("id")));
        if (same_sizes) {
            EXPECT_EQ(now, old_volumes) << outcome.output;
        } else {
            for (const auto& id : old_volumes) EXPECT_FALSE(existing_ids.count(id)) << "old volume kept: " << id;
            EXPECT_THAT(outcome.output, HasSubstr(": Module is trying to fully delete the existing VM :'app'"));
        }
    }
}

TEST_F(RestoreDevicesTest, ServerInErrorIsRemovedWithItsVolumesWhenAsked) {
    cloud().fault(R"({"method": "POST", "path": "/servers$", "stuck": "ERROR", "fault_message": "No valid host"})");
    server_conf server;
    server.name = "web";
    server.flavor_id = "1";
    write_restore_inputs(restore_dir_, server,
                         {recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, "vdb")}, {"boot"}, ids("images").at(0));
    networks_ = {network_id("private")};
    const Outcome outcome = run_child("deployment", {{"remove_volumes_at_restore_failure", "yes"}});
    EXPECT_EQ(outcome.result, 1) << outcome.output;
    EXPECT_THAT(outcome.output, HasSubstr("Openstack API error: \"No valid host\""));
    EXPECT_THAT(outcome.output, HasSubstr("Trying to remove corrupted VM with name \"web\", ID: \""));
    for (const auto& s : list("servers")) EXPECT_NE(str(s.at("name")), "web");
    for (const auto& v : list("volumes"))
        EXPECT_FALSE(restored_volume_left(v)) << "left behind: " << json::serialize(v);
}

}  // namespace

namespace {

// The restore parameters reach the new server and its volumes.
TEST_F(RestoreDevicesTest, DeploymentAppliesTheRestoreParameters) {
    cloud().control("POST", "/_fake/seed", R"({"images": [{"name": "other"}]})");
    const std::string image = ids("images").at(1);
    const std::string fast = ids("volume_types").at(1);
    const std::string public_net = network_id("public");
    server_conf server;
    server.name = "web";
    server.flavor_id = "1";
    server.server_group_id = ids("server_groups").at(0);
    write_restore_inputs(restore_dir_, server,
                         {recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, "vdb"),
                          recorded_volume("bbbb2222-0000-4000-8000-000000000002", "1", false, "vdc")},
                         {"boot", "data"}, ids("images").at(0));
    const Outcome outcome = run_child("deployment", {{"new_name", "copy"},
                                                     {"flavor_id", "3"},
                                                     {"network_uuid", public_net},
                                                     {"fixed_ip", "172.24.4.50"},
                                                     {"server_group_id", "NONE"},
                                                     {"server_availability_zone_name", "nova"},
                                                     {"volume_type_id", fast},
                                                     {"image_uuid", image},
                                                     {"dd_block_size", "2"}});
    ASSERT_EQ(outcome.result, 0) << outcome.output;
    EXPECT_EQ(disk_bytes("vdb", 4), "boot");

    json::object made;
    for (const auto& s : list("servers"))
        if (str(s.at("name")) == "copy") made = s.as_object();
    ASSERT_FALSE(made.empty()) << outcome.output;
    EXPECT_EQ(str(made.at("flavor")), "3");
    EXPECT_THAT(json::serialize(made.at("ports")), HasSubstr("172.24.4.50"));
    EXPECT_THAT(json::serialize(made.at("ports")), HasSubstr(public_net));
    for (const auto& g : list("server_groups")) EXPECT_TRUE(g.at("members").as_array().empty());
    int restored = 0;
    for (const auto& v : list("volumes")) {
        if (str(v.at("name")).rfind("vol-", 0) != 0) continue;
        ++restored;
        EXPECT_NE(str(v.at("volume_type")), "__DEFAULT__") << json::serialize(v);
        if (str(v.at("bootable")) == "true") EXPECT_THAT(json::serialize(v), HasSubstr(image));
    }
    EXPECT_EQ(restored, 2);
}

}  // namespace
