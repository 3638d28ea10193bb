// Restore of volumes and deployment with real block devices: the test program
// starts itself inside the device harness (loop devices over files of the
// test, private mount namespace) as the "child", which runs the module's
// restore against the fake cloud; the parent lists each volume's disk once
// the cloud shows it attached to the Kestrel VM and checks the bytes. The
// disks come in another order than the backup recorded, and the Kestrel VM's
// own disk carries a file system whose UUID begins with the volume's serial:
// only the disk found by its serial may be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockdev/block_devices.h"
#include "openstack_module/restore_support.h"
#include "support/device_harness.h"
#include "support/module_config_text.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace restore_test;
using kestrel_test::DeviceHarness;

constexpr const char* child_env = "KS_RESTORE_CHILD";

std::string pattern(char seed, std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 7 % 251);
    return text;
}

// ---- child side -----------------------------------------------------------

// Runs the restore the job file at `job_path` describes (the operation, the
// restore directory and the parameters); prints the log and "RESULT=<code>".
int run_restore_child(const char* job_path) {
    const json::object job = json::parse(read_text(job_path)).as_object();
    kestrel_test::LogCapture log;
    kestrel::PollWait::set_sleeper([](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });

    KsModuleOptions options = kestrel::module::default_module_options();
    options.tmp_operation_directory = str(job.at("restore_dir"));
    KsModuleOpenstack module(options);
    int result = -1;
    if (!module.load_module_config()) {
        std::cout << "cannot load the module configuration\n";
    } else {
        for (const auto& [key, value] : job.at("params").as_object()) module.special_params[key] = str(value);
        for (const auto& id : job.at("networks").as_array()) module.restore_networks.push_back(str(id));
        server_conf server;
        if (str(job.at("op")) == "deployment") {
            result = module.deployment(false) ? 0 : 1;
        } else if (module.fill_server_config(options.tmp_operation_directory, server) == 0) {
            std::vector<kestrel::openstack::volume_attachment_status> attachments;
            std::string boot;
            module.dd_block_size = 1;
            result = module.restore_volumes(server, options.tmp_operation_directory, {}, attachments, "", "", boot);
            std::cout << "BOOT=" << boot << "\n";
        }
    }
    std::cout << log.dump() << "RESULT=" << result << std::endl;
    return 0;
}

// The child runs in place of the tests when a parent test started this
// program inside the harness; it is no test of its own.
class RestoreChildEnvironment : public testing::Environment {
public:
    void SetUp() override {
        if (const char* job_path = std::getenv(child_env)) std::exit(run_restore_child(job_path));
    }
};
[[maybe_unused]] testing::Environment* const restore_child =
    testing::AddGlobalTestEnvironment(new RestoreChildEnvironment);

// ---- parent side ----------------------------------------------------------

// The serial of the Kestrel VM's own disk, vda, in every run.
constexpr const char* root_disk_serial = "kestrel-root-disk-01";

class RestoreDevicesTest : public RestoreCloudTest {
protected:
    void SetUp() override {
        if (auto why = DeviceHarness::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        RestoreCloudTest::SetUp();
        write_text(root_ / "etc/ks_module_openstack.conf", kestrel_test::module_config_text(cloud().make_conf()));
    }

    struct Outcome {
        int result = -1;
        std::string output;
    };

    /// Runs `op` in the child among the Kestrel VM's own disk vda and the
    /// disks `pool` (of `disk_size` bytes) on `bus`. Each volume the cloud
    /// attaches to the Kestrel VM gets the next disk of the pool, whatever
    /// device name the cloud or the backup gave it (the default order is the
    /// reverse of the names the restore inputs record), listed with its
    /// serial; vda's file system takes a UUID that begins with that serial,
    /// and must never be written.
    Outcome run_child(const std::string& op, const json::object& params = {},
                      std::uintmax_t disk_size = 1 << 20, const std::string& bus = "virtio",
                      const std::vector<std::string>& pool = {"vdc", "vdb"}) {
        DeviceHarness devices(root_ / ("devices" + std::to_string(++runs_)));
        disks_.clear();
        handed_.clear();
        const std::string root_bytes = pattern('r', 8192);
        const fs::path root_disk = devices.add_disk("vda", root_disk_serial, root_bytes);
        for (const auto& name : pool) disks_[name] = devices.add_disk(name, "", disk_size);
        json::object job{{"op", op}, {"restore_dir", restore_dir_.string()}, {"params", params},
                          {"networks", json::array(networks_.begin(), networks_.end())}};
        write_text(root_ / "child.json", json::serialize(job));

        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) throw std::runtime_error("cannot find the test program");
        auto running = devices.start({std::string(self, n)},
                                     {{"KESTREL_ROOT", root_.string()}, {child_env, (root_ / "child.json").string()}});
        using Disk = kestrel_test::DevtoolsState::Disk;
        std::vector<Disk> listed{{"vda", root_disk_serial}};
        std::set<std::string> seen;  // attachment ids
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!running.ended() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& a : list("attachments")) {
                const auto& o = a.as_object();
                if (!o.at("kestrel_vm").as_bool() || str(o.at("device")) == "/dev/vda") continue;
                if (!seen.insert(str(o.at("id"))).second || handed_.size() == pool.size()) continue;
                const std::string volume_id = str(o.at("volume_id"));
                const std::string serial =
                    bus == "scsi" ? volume_id : kestrel::openstack::get_serial_from_uuid(volume_id);
                listed.front().fs_uuid = kestrel::openstack::get_serial_from_uuid(volume_id) + "ffff-0123456789ab";
                listed.push_back({pool[handed_.size()], serial, bus});
                handed_.push_back(pool[handed_.size()]);
                devices.state().set_devices(listed);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto finished = running.wait();
        Outcome outcome;
        outcome.output = finished.output;
        const auto at = finished.output.find("RESULT=");
        if (at != std::string::npos) outcome.result = std::stoi(finished.output.substr(at + 7));
        EXPECT_EQ(read_text(root_disk), root_bytes) << "the Kestrel VM's own disk was written";
        return outcome;
    }

    /// The first `size` bytes of the disk handed to the `index`-th volume attached.
    std::string written(std::size_t index, std::size_t size) {
        if (index >= handed_.size()) return "(no disk handed out)";
        return read_text(disks_.at(handed_[index])).substr(0, size);
    }

    /// Keep-name inputs: server "app" (recorded ID `id`) with a boot volume
    /// of 1 GB holding "boot-bytes" and a data volume of 2 GB holding `data`,
    /// recorded with the IDs `volume_ids` (boot volume first).
    void write_app_inputs(const std::string& id, const std::string& data,
                          const std::vector<std::string>& volume_ids = {"aaaa1111-0000-4000-8000-000000000001",
                                                                        "bbbb2222-0000-4000-8000-000000000002"}) {
        server_conf server;
        server.name = "app";
        server.id = id;
        server.flavor_id = "1";
        write_restore_inputs(restore_dir_, server,
                             {recorded_volume(volume_ids.at(0), "1", true, "vdb"),
                              recorded_volume(volume_ids.at(1), "2", false, "vdc")},
                             {"boot-bytes", data}, ids("images").at(0));
        networks_ = {network_id("private")};
    }

    /// The volumes attached to server `id`, in attachment order.
    std::vector<std::string> volumes_of(const std::string& id) {
        std::vector<std::string> found;
        for (const auto& s : list("servers"))
            if (str(s.at("id")) == id)
                for (const auto& v : s.at("volumes_attached").as_array()) found.push_back(str(v));
        return found;
    }

    std::map<std::string, fs::path> disks_;
    std::vector<std::string> handed_;  // pool disks in the order the volumes got them
    std::vector<std::string> networks_;
    int runs_ = 0;
};

/// Whether a volume made by the restore is still in the cloud (one being deleted counts as gone).
bool restored_volume_left(const json::value& v) {
    return str(v.at("name")).rfind("vol-", 0) == 0 && str(v.at("status")) != "deleting";
}

// Each image reaches the disk that carries its new volume's serial, on either
// bus, although the disks come in another order than the recorded names.
TEST_F(RestoreDevicesTest, VolumesAreMadeWrittenAndDetached) {
    struct Bus {
        std::string name;
        std::vector<std::string> pool;
    };
    for (const Bus& bus : {Bus{"virtio", {"vdc", "vdb"}}, Bus{"scsi", {"sdb", "sda"}}}) {
        SCOPED_TRACE(bus.name);
        cloud().reset();
        // The reset cloud forgot the token the first pass kept; its refusal
        // would show as one more (refused) create in the request log.
        fs::remove_all(root_ / "var/token-cache");
        cloud().config(R"({"transition_polls": 0, "volume_creation_polls": 2})");
        server_conf server;
        server.name = "web";
        const std::string boot_bytes = pattern('a', 300000), data_bytes = pattern('q', 200000);
        write_restore_inputs(restore_dir_, server,
                             {recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, "vdb"),
                              recorded_volume("bbbb2222-0000-4000-8000-000000000002", "2", false, "vdc")},
                             {boot_bytes, data_bytes}, ids("images").at(0));
        cloud().control("DELETE", "/_fake/requests");
        const Outcome outcome = run_child("restore_volumes", {}, 1 << 20, bus.name, bus.pool);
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
        EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2),
                  (std::vector<std::string>{"create", "create"}));
        EXPECT_EQ(std::count(order.begin(), order.end(), "create"), 2);
        const auto first_attach = std::find(order.begin(), order.end(), "attach");
        EXPECT_EQ(std::count(order.begin(), first_attach, "poll"), 2 * 3) << ::testing::PrintToString(order);
        EXPECT_EQ(written(0, boot_bytes.size()), boot_bytes);
        EXPECT_EQ(written(1, data_bytes.size()), data_bytes);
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
    EXPECT_THAT(outcome.output, HasSubstr("): unable to copy archive to block device '/dev/"));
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
    EXPECT_EQ(written(0, boot_bytes.size()), boot_bytes);
    EXPECT_EQ(written(1, data_bytes.size()), data_bytes);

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

// Keep name: each recorded volume the server of the name still has is taken
// over and overwritten in place, whatever its position or size; one it no
// longer has is made anew, and a volume of it that the backup does not hold
// is left alone, detached.
TEST_F(RestoreDevicesTest, KeepNameTakesOverTheRecordedVolumesById) {
    for (const bool data_volume_kept : {true, false}) {
        SCOPED_TRACE(data_volume_kept ? "both recorded volumes on the server" : "the data volume replaced");
        cloud().reset();
        cloud().config(R"({"transition_polls": 0})");
        fs::remove_all(restore_dir_);
        fs::create_directories(restore_dir_);
        // The data volume was resized since the backup; a third one came later.
        const auto seeded = cloud().control(
            "POST", "/_fake/seed",
            R"({"servers": [{"name": "app", "volumes": [{"size": 1, "bootable": true}, {"size": 3}, {"size": 2}]}]})");
        const std::string old_id = str(seeded.at("servers").at(0));
        const std::vector<std::string> old_volumes = volumes_of(old_id);
        const std::string recorded_data = data_volume_kept ? old_volumes[1] : "bbbb2222-0000-4000-8000-000000000002";
        write_app_inputs("", "data-bytes", {old_volumes[0], recorded_data});

        const Outcome outcome = run_child("deployment", {{"keep_original_vm_name", "true"}});
        ASSERT_EQ(outcome.result, 0) << outcome.output;
        EXPECT_EQ(written(0, 10), "boot-bytes");
        EXPECT_EQ(written(1, 10), "data-bytes");
        json::object made;
        for (const auto& s : list("servers")) {
            EXPECT_NE(str(s.at("id")), old_id) << "the old server is gone";
            if (str(s.at("name")) == "app") made = s.as_object();
        }
        ASSERT_FALSE(made.empty()) << outcome.output;
        const std::vector<std::string> now = volumes_of(str(made.at("id")));
        ASSERT_EQ(now.size(), 2U) << outcome.output;
        EXPECT_EQ(now[0], old_volumes[0]) << "the boot volume is taken over";
        if (data_volume_kept)
            EXPECT_EQ(now[1], old_volumes[1]);
        else
            EXPECT_THAT(old_volumes, Not(Contains(now[1]))) << "the data volume is made anew";
        std::map<std::string, std::string> status;
        for (const auto& v : list("volumes")) status[str(v.at("id"))] = str(v.at("status"));
        const std::vector<std::string> kept =
            data_volume_kept ? std::vector<std::string>{old_volumes[2]} : std::vector<std::string>{old_volumes[1], old_volumes[2]};
        for (const auto& id : kept) {
            EXPECT_EQ(status[id], "available") << id;
            EXPECT_THAT(outcome.output, HasSubstr("Warning: Volume '" + id + "' of server '" + old_id +
                                                  "' is not in the backup: it is kept, detached from the server"));
        }
    }
}

// Keep name with two servers of the name: the one with the recorded ID is
// replaced, the other is left alone, and the new server takes the name
// exactly, although the other still carries it.
TEST_F(RestoreDevicesTest, KeepNameReplacesTheRecordedOfTwoServers) {
    const std::string app = R"({"name": "app", "volumes": [{"size": 1, "bootable": true}, {"size": 2}]})";
    const auto seeded = cloud().control("POST", "/_fake/seed", R"({"servers": [)" + app + "," + app + "]}");
    const std::string recorded_id = str(seeded.at("servers").at(0)), other_id = str(seeded.at("servers").at(1));
    const std::vector<std::string> recorded_volumes = volumes_of(recorded_id), other_volumes = volumes_of(other_id);
    write_app_inputs(recorded_id, "data-bytes", recorded_volumes);

    const Outcome outcome = run_child("deployment", {{"keep_original_vm_name", "true"}});
    ASSERT_EQ(outcome.result, 0) << outcome.output;
    std::map<std::string, json::object> servers;
    for (const auto& s : list("servers")) servers[str(s.at("id"))] = s.as_object();
    EXPECT_FALSE(servers.count(recorded_id)) << outcome.output;
    ASSERT_TRUE(servers.count(other_id)) << outcome.output;
    EXPECT_EQ(volumes_of(other_id), other_volumes);
    // The recorded server's volumes, overwritten, now belong to the new server.
    std::vector<std::string> names;
    for (const auto& [id, s] : servers)
        if (id != other_id && str(s.at("name")).starts_with("app")) {
            names.push_back(str(s.at("name")));
            EXPECT_EQ(volumes_of(id), recorded_volumes) << outcome.output;
        }
    EXPECT_EQ(names, std::vector<std::string>{"app"}) << outcome.output;
}

// A keep-name restore that fails while writing keeps the volumes it took over
// from the replaced server: they are detached from the Kestrel VM, not deleted.
TEST_F(RestoreDevicesTest, FailureLeavesTakenOverVolumes) {
    const auto seeded = cloud().control(
        "POST", "/_fake/seed", R"({"servers": [{"name": "app", "volumes": [{"size": 1, "bootable": true}, {"size": 2}]}]})");
    const std::vector<std::string> old_volumes = volumes_of(str(seeded.at("servers").at(0)));
    // The second image is larger than its disk: its copy fails after the first was written.
    write_app_inputs("", pattern('x', 128 * 1024), old_volumes);

    const Outcome outcome = run_child("deployment", {{"keep_original_vm_name", "true"}}, 64 * 1024);
    EXPECT_EQ(outcome.result, 1) << outcome.output;
    EXPECT_THAT(outcome.output, HasSubstr("): unable to copy archive to block device '/dev/"));
    std::map<std::string, std::string> status;
    for (const auto& v : list("volumes")) status[str(v.at("id"))] = str(v.at("status"));
    for (const auto& id : old_volumes) EXPECT_EQ(status[id], "available") << id << "\n" << outcome.output;
    for (const auto& a : list("attachments"))
        if (a.at("kestrel_vm").as_bool()) EXPECT_EQ(str(a.at("device")), "/dev/vda");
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
    EXPECT_EQ(written(0, 4), "boot");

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
