// Whole backups of a server of the fake cloud through the real program: the
// copies of its volumes are shown to the module as loop devices inside a
// private mount namespace, and the ksfd stand-in writes the archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/fake_cloud_fixture.h"
#include "support/device_harness.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> protocol_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '[') lines.push_back(line);
    return lines;
}

/// Entries of a ksfd stand-in archive: name -> bytes.
std::map<std::string, std::string> archive_entries(const fs::path& path) {
    std::map<std::string, std::string> entries;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line != "END") {
        std::istringstream header(line);
        std::string tag, name;
        std::size_t size = 0;
        header >> tag >> size >> name;
        std::string data(size, '\0');
        in.read(data.data(), static_cast<std::streamsize>(size));
        in.get();
        entries[name] = data;
    }
    return entries;
}

/// Bytes of a volume: its index repeated, then every byte value.
std::string volume_bytes(int index, std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) bytes += "volume-" + std::to_string(index) + "|" + std::string(1, char(bytes.size() % 251));
    bytes.resize(size);
    return bytes;
}

class OpenstackBackupProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cloud_ = std::make_unique<kestrel_test::FakeCloud>(); }
    static void TearDownTestSuite() { cloud_.reset(); }

    void SetUp() override {
        if (auto why = kestrel_test::DeviceHarness::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        cloud_->reset();
        std::string pattern = (fs::temp_directory_path() / "ks_osbackup_XXXXXX").string();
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

    /// Seeds a server with `sizes` volumes (MB of test data each) and makes
    /// their copies' device nodes vdb, vdc, ... holding the same bytes.
    std::string seed_server(const std::string& status, int volumes) {
        boost::json::array list;
        for (int i = 0; i < volumes; ++i) list.push_back(boost::json::object{{"size", 1}});
        boost::json::object server{{"name", "web"}, {"status", status}, {"volumes", list}};
        const auto answer = cloud_->control(
            "POST", "/_fake/seed", boost::json::serialize(boost::json::object{{"servers", boost::json::array{server}}}));
        const std::string id(answer.at("servers").at(0).as_string());
        const auto current = state();
        for (const auto& s : current.at("servers").as_array())
            if (s.at("id").as_string() == id)
                for (const auto& v : s.at("volumes_attached").as_array()) source_volumes_.emplace_back(v.as_string());
        for (int i = 0; i < volumes; ++i) {
            const std::string name = std::string("vd") + char('b' + i);
            bytes_[name] = volume_bytes(i, 256 * 1024 + 512 * i);
            devices_->add_disk(name, "", bytes_[name]);
        }
        return id;
    }

    static boost::json::value state() { return cloud_->control("GET", "/_fake/state"); }

    /// Snapshots, volumes and attachments of the cloud.
    static std::set<std::string> objects() {
        std::set<std::string> found;
        const auto s = state();
        // An object whose deletion the cloud accepted counts as gone.
        auto alive = [](const boost::json::value& x) { return x.at("status").as_string() != "deleting"; };
        for (const auto& x : s.at("snapshots").as_array())
            if (alive(x)) found.insert("snapshot " + std::string(x.at("id").as_string()));
        for (const auto& x : s.at("volumes").as_array())
            if (alive(x)) found.insert("volume " + std::string(x.at("id").as_string()));
        for (const auto& x : s.at("attachments").as_array())
            found.insert("attachment " + std::string(x.at("server_id").as_string()) + " " +
                         std::string(x.at("volume_id").as_string()));
        return found;
    }

    /// Lists each copy the cloud shows attached to the Kestrel VM under its
    /// device name with its serial, as the proxy VM's kernel would.
    void start_watch() {
        // The copies of an earlier run are detached: their devices are gone.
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
                        const std::string device(a.at("device").as_string());
                        const std::string name = device.substr(device.rfind('/') + 1);
                        if (name == "vda" || listed.count(name)) continue;
                        devices_->state().add_device(name, std::string(a.at("volume_id").as_string()).substr(0, 20));
                        listed.insert(name);
                    }
                } catch (...) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void stop_watch() {
        watching_ = false;
        if (watcher_.joinable()) watcher_.join();
    }

    kestrel_test::CommandResult backup(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KESTREL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        start_watch();
        auto result = devices_->run(argv, env());
        stop_watch();
        return result;
    }
    std::map<std::string, std::string> env() const {
        return {{"KESTREL_ROOT", root_.string()}, {"KSFD_STANDIN_MEDIA", (root_ / "media").string()}};
    }

    static inline std::unique_ptr<kestrel_test::FakeCloud> cloud_;
    fs::path root_;
    std::unique_ptr<kestrel_test::DeviceHarness> devices_;
    std::vector<std::string> source_volumes_;
    std::map<std::string, std::string> bytes_;
    std::atomic<bool> watching_{false};
    std::thread watcher_;
};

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

// SIGTERM while the backup waits on the cloud: exit 17, and nothing the run
// made stays in the cloud. The cloud answers slowly so that the signal meets
// each stage: the snapshot wait, the copy's creation, its attachment.
TEST_F(OpenstackBackupProgram, TerminatedBackupLeavesNothing) {
    const std::string server = seed_server("SHUTOFF", 2);
    const auto before = objects();
    const fs::path work = root_ / "work";
    for (const char* stage : {"snapshots", "volumes", "os-volume_attachments"}) {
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
        ::kill(pid, SIGTERM);
        const auto result = running.wait();
        stop_watch();
        EXPECT_EQ(result.status, 17) << result.output;
        EXPECT_THAT(result.output, HasSubstr("Module was terminated. PID: "));
        EXPECT_EQ(objects(), before) << result.output;
        cloud_->control("DELETE", "/_fake/requests");
    }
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
