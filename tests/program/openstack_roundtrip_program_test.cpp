// Round trip through the real program: a server with two volumes of known
// bytes is backed up, deleted and restored from the archive with its
// snapshot file. The volumes are loop devices inside a private mount
// namespace (device harness); the ksfd stand-in packs and unpacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/fake_cloud_fixture.h"
#include "support/device_harness.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;

std::string str(const json::value& v) { return std::string(v.as_string()); }

std::string read_bytes(const fs::path& path, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

std::string known_bytes(int index, std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) bytes += "disk-" + std::to_string(index) + ":" + char('A' + bytes.size() % 26);
    bytes.resize(size);
    return bytes;
}

class OpenstackRoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cloud_ = std::make_unique<kestrel_test::FakeCloud>(); }
    static void TearDownTestSuite() { cloud_.reset(); }

    void SetUp() override {
        if (auto why = kestrel_test::DeviceHarness::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        cloud_->reset();
        std::string pattern = (fs::temp_directory_path() / "ks_osround_XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        for (const char* dir : {"etc", "log", "bin", "work"}) fs::create_directories(root_ / dir);
        fs::copy_file(KESTREL_KSFD_STANDIN, root_ / "bin/ksfd");
        const conf c = cloud_->make_conf();
        std::ofstream(root_ / "etc/ks_module_openstack.conf")
            << "identity_url " << c.identity_url << "\ncompute_url " << c.compute_url << "\nvolume_url "
            << c.volume_url << "\nproject_id " << c.project_id << "\nusername " << c.username << "\npassword "
            << c.password << "\nadmin_name " << c.admin_name << "\nadmin_password " << c.admin_password
            << "\ndomain " << c.domain << "\ntimeout 10\nkestrel-vm-id " << c.kestrel_vm_id << "\n";
        devices_ = std::make_unique<kestrel_test::DeviceHarness>(root_ / "devices");
    }

    void TearDown() override {
        stop_watch();
        devices_.reset();
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    static json::value state() { return cloud_->control("GET", "/_fake/state"); }
    /// A copy of the state's list of `kind`.
    static json::array list(const char* kind) { return state().at(kind).as_array(); }

    /// Runs the program among the disks, listing each volume the cloud
    /// attaches to the Kestrel VM under its device name with its serial.
    kestrel_test::CommandResult run(const std::vector<std::string>& args) {
        std::error_code ignored;
        fs::remove(devices_->state().dir() / "devices", ignored);
        watching_ = true;
        watcher_ = std::thread([this] {
            std::set<std::string> listed;
            while (watching_) {
                try {
                    const auto current = state();
                    for (const auto& a : current.at("attachments").as_array()) {
                        if (!a.at("kestrel_vm").as_bool()) continue;
                        const std::string device = str(a.at("device"));
                        const std::string name = device.substr(device.rfind('/') + 1);
                        if (name == "vda" || listed.count(name)) continue;
                        devices_->state().add_device(name, str(a.at("volume_id")).substr(0, 20));
                        listed.insert(name);
                    }
                } catch (...) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::vector<std::string> argv{KESTREL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = devices_->run(argv, {{"KESTREL_ROOT", root_.string()},
                                           {"KSFD_STANDIN_MEDIA", (root_ / "media").string()}});
        stop_watch();
        return result;
    }

    void stop_watch() {
        watching_ = false;
        if (watcher_.joinable()) watcher_.join();
    }

    static inline std::unique_ptr<kestrel_test::FakeCloud> cloud_;
    fs::path root_;
    std::unique_ptr<kestrel_test::DeviceHarness> devices_;
    std::atomic<bool> watching_{false};
    std::thread watcher_;
};

TEST_F(OpenstackRoundTrip, BackupDeleteRestore) {
    const std::string group = str(list("server_groups").at(0).at("id"));
    const auto seeded = cloud_->control(
        "POST", "/_fake/seed",
        R"({"servers": [{"name": "web", "status": "SHUTOFF", "flavor": "2", "key_name": "default-key", "security_groups": ["default"],
                         "networks": [{"name": "public"}], "server_group": ")" +
            group + R"(", "volumes": [{"size": 1, "bootable": true}, {"size": 2}]}]})");
    const std::string server = str(seeded.at("servers").at(0));
    std::map<std::string, std::string> bytes;
    std::map<std::string, fs::path> disks;
    for (int i = 0; i < 2; ++i) {
        const std::string name = std::string("vd") + char('b' + i);
        bytes[name] = known_bytes(i, 200 * 1024 + 4096 * i);
        disks[name] = devices_->add_disk(name, "", bytes[name]);
    }
    const fs::path work = root_ / "work";
    // A full backup with archiving: the server is deleted after it.
    const auto backup = run({"-1", "-a", "-b", server, "--autonomous", "-d", work.string(), "-n", "full1"});
    ASSERT_EQ(backup.status, 0) << backup.output;
    const std::string base = work.string() + "/full1";
    ASSERT_TRUE(fs::exists(base + ".ksfd")) << backup.output;

    for (const auto& s : list("servers")) ASSERT_NE(str(s.at("id")), server);
    // The disks are blanked so that only the restore can refill them.
    for (const auto& [name, path] : disks) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(bytes[name].size() + 8192, '\0');
    }

    const fs::path restore_work = root_ / "restore";
    fs::create_directories(restore_work);
    const auto restore = run({"-r", "full1", "--client-archive", base + ".ksfd", "--autonomous", "-e", "last:true", "-d",
                              restore_work.string(), "-M", base + ".snap"});
    ASSERT_EQ(restore.status, 0) << restore.output;
    for (const auto& [name, path] : disks)
        EXPECT_TRUE(read_bytes(path, bytes[name].size()) == bytes[name]) << name << " differs";

    json::object made;
    for (const auto& s : list("servers"))
        if (str(s.at("name")) == "web" && str(s.at("id")) != server) made = s.as_object();
    ASSERT_FALSE(made.empty()) << restore.output;
    EXPECT_EQ(str(made.at("status")), "ACTIVE");
    EXPECT_EQ(str(made.at("flavor")), "2");
    EXPECT_EQ(str(made.at("key_name")), "default-key");
    EXPECT_EQ(made.at("volumes_attached").as_array().size(), 2U);
    EXPECT_THAT(json::serialize(made.at("ports")), HasSubstr("public"));
    bool in_group = false;
    for (const auto& g : list("server_groups"))
        for (const auto& m : g.at("members").as_array()) in_group |= m == made.at("id");
    EXPECT_TRUE(in_group);
    for (const auto& a : list("attachments"))
        if (a.at("kestrel_vm").as_bool()) EXPECT_EQ(str(a.at("device")), "/dev/vda") << "a temporary attachment";
    const json::array snapshots = list("snapshots");
    for (const auto& snapshot : snapshots) EXPECT_EQ(str(snapshot.at("status")), "deleting") << "a snapshot left";
}

}  // namespace
