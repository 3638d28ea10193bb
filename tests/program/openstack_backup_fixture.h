#pragma once
// Whole backups of a server of the fake cloud through the real program: the
// copies of its volumes are shown to the module as loop devices inside a
// private mount namespace, and the ksfd stand-in writes the archive.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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
#include "support/module_config_text.h"
#include "support/secret_scan.h"

namespace kestrel_test {

namespace fs = std::filesystem;

inline std::vector<std::string> protocol_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '[') lines.push_back(line);
    return lines;
}

/// Entries of a ksfd stand-in archive: name -> bytes.
inline std::map<std::string, std::string> archive_entries(const fs::path& path) {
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
inline std::string volume_bytes(int index, std::size_t size) {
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
        write_module_conf();
        devices_ = std::make_unique<kestrel_test::DeviceHarness>(root_ / "devices");
    }
    void TearDown() override {
        stop_watch();
        devices_.reset();
        if (!root_.empty()) {
            EXPECT_EQ(first_secret_line(root_ / "log", secrets_of(cloud_->make_conf())), "")
                << "a credential reached the module's log";
        }
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    /// The module's settings for the fake cloud, followed by `extra` lines.
    void write_module_conf(const std::string& extra = "") {
        std::ofstream(root_ / "etc/ks_module_openstack.conf")
            << kestrel_test::module_config_text(cloud_->make_conf()) << extra;
    }

    /// Seeds a server with `volumes` volumes and makes their copies' device
    /// nodes vdb, vdc, ... holding test bytes. `networks` as the seed takes
    /// them; empty: the cloud's default network.
    std::string seed_server(const std::string& status, int volumes, const boost::json::array& networks = {}) {
        boost::json::array list;
        for (int i = 0; i < volumes; ++i) list.push_back(boost::json::object{{"size", 1}});
        boost::json::object server{{"name", "web"}, {"status", status}, {"volumes", list}};
        if (!networks.empty()) server["networks"] = networks;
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

    /// Seeds `server` (a counter guest of the fake cloud, its volumes given)
    /// and makes disks vdb, ... for the copies of its `volumes` volumes, noted
    /// in `counter_disks_`; each copy's disk gets "count=N" of the volume data
    /// it was made from once it shows attached.
    std::string seed_counter_server(const boost::json::object& server, int volumes) {
        const auto answer = cloud_->control(
            "POST", "/_fake/seed", boost::json::serialize(boost::json::object{{"servers", boost::json::array{server}}}));
        counter_disks_.clear();
        for (int i = 0; i < volumes; ++i) {
            const std::string name = std::string("vd") + char('b' + i);
            counter_disks_[name] = devices_->add_disk(name, "", std::string(4096, '\0'));
        }
        on_attached_ = [this](const boost::json::value& current, const std::string& volume, const std::string& disk) {
            for (const auto& v : current.at("volumes").as_array()) {
                if (v.at("id").as_string() != volume) continue;
                const auto* data = v.as_object().if_contains("data");
                std::fstream file(counter_disks_.at(disk), std::ios::in | std::ios::out | std::ios::binary);
                file << "count=" << (data != nullptr && data->is_int64() ? std::to_string(data->as_int64()) : "none")
                     << "\n";
            }
        };
        return std::string(answer.at("servers").at(0).as_string());
    }

    static boost::json::value state() { return cloud_->control("GET", "/_fake/state"); }

    /// Prints how long the module took from a shutdown signal to its exit:
    /// a figure for the record, never a pass condition.
    static void report_shutdown_time(const std::string& phase, std::chrono::steady_clock::time_point signalled) {
        const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 signalled);
        std::cout << "[ shutdown ] SIGTERM to exit during " << phase << ": " << taken.count() << " ms" << std::endl;
    }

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
    /// device name (or the disk `disk_names_` gives for it) with its serial,
    /// as the proxy VM's kernel would; `volume_disks_` records the disk.
    void start_watch() {
        // The copies of an earlier run are detached: their devices are gone.
        std::error_code ignored;
        fs::remove(devices_->state().dir() / "devices", ignored);
        watching_ = true;
        watcher_ = std::thread([this] {
            // A disk name the cloud gives again after a detach is a new device.
            std::map<std::string, std::string> listed;
            while (watching_) {
                try {
                    const auto current = state();
                    for (const auto& a : current.at("attachments").as_array()) {
                        if (!a.at("kestrel_vm").as_bool()) continue;
                        const std::string device(a.at("device").as_string());
                        std::string name = device.substr(device.rfind('/') + 1);
                        if (name == "vda") continue;
                        if (const auto renamed = disk_names_.find(name); renamed != disk_names_.end())
                            name = renamed->second;
                        const std::string volume(a.at("volume_id").as_string());
                        if (const auto seen = listed.find(name); seen != listed.end() && seen->second == volume)
                            continue;
                        if (on_attached_) on_attached_(current, volume, name);
                        devices_->state().add_device(name, volume.substr(0, 20));
                        volume_disks_[volume] = name;
                        listed[name] = volume;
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
    /// The output of `running` once it holds `text` (or after about a minute).
    static std::string output_once(const kestrel_test::DeviceHarness::Running& running, const std::string& text) {
        std::string output;
        for (int i = 0; i < 3000 && output.find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            output = running.output();
        }
        return output;
    }
    /// The module's environment: the test root, the archiver's media and
    /// whatever a test adds in `extra_env_`.
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> vars{{"KESTREL_ROOT", root_.string()},
                                                {"KSFD_STANDIN_MEDIA", (root_ / "media").string()}};
        for (const auto& [name, value] : extra_env_) vars[name] = value;
        return vars;
    }

    static inline std::unique_ptr<kestrel_test::FakeCloud> cloud_;
    fs::path root_;
    std::unique_ptr<kestrel_test::DeviceHarness> devices_;
    std::vector<std::string> source_volumes_;
    std::map<std::string, std::string> bytes_;
    std::map<std::string, std::string> extra_env_;
    /// Disk names the proxy VM's kernel gives in place of the cloud's device names.
    std::map<std::string, std::string> disk_names_;
    /// Volume id -> the disk it was listed as (written by the watcher).
    std::map<std::string, std::string> volume_disks_;
    /// The disks of seed_counter_server's copies by name.
    std::map<std::string, std::filesystem::path> counter_disks_;
    /// Called by the watcher with the cloud's state, the copy and its disk
    /// before the disk is listed (a test fills the disk with the copy's data).
    std::function<void(const boost::json::value&, const std::string&, const std::string&)> on_attached_;
    std::atomic<bool> watching_{false};
    std::thread watcher_;
};

}  // namespace kestrel_test
