// Many tasks at once through the real program against one fake cloud: four
// backups and two restores on one proxy VM (one KESTREL_ROOT), and two proxy
// VMs with roots of their own. Each proxy is one private mount namespace
// whose disks come from a pool: the watcher gives every new attachment to a
// proxy the next disk of that proxy's pool, filled with the bytes of the
// volume the copy was made from, and lists it with the copy's serial, as the
// proxy's kernel would. A task that took another task's disk, or a restore
// that wrote another server's bytes, shows in the archives and the disks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "openstack_backup_fixture.h"
#include "utils/shell_word.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestrel_test::archive_entries;
using kestrel_test::volume_bytes;
using ::testing::HasSubstr;
using ::testing::Not;

std::string str(const json::value& v) { return std::string(v.as_string()); }

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Every disk of a pool has this size, and so has every server's volume.
constexpr std::size_t disk_size = 256 * 1024;
constexpr int pool_size = 10;

/// One proxy VM: its root, its namespace of disks and which volume got which disk.
struct Proxy {
    std::string vm_id;
    fs::path root;
    std::unique_ptr<kestrel_test::DeviceHarness> devices;
    std::vector<std::string> free_disks;
    std::map<std::string, std::string> disk_of_volume;  // written by the watcher
};

/// One run of the program among those started at once.
struct Task {
    std::vector<std::string> args;
    std::string label;  // names its output files
};

class OpenstackConcurrency : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cloud_ = std::make_unique<kestrel_test::FakeCloud>(); }
    static void TearDownTestSuite() { cloud_.reset(); }

    void SetUp() override {
        if (auto why = kestrel_test::DeviceHarness::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        cloud_->reset();
        std::string pattern = (fs::temp_directory_path() / "ks_osmany_XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        stop_watch();
        for (auto& proxy : proxies_) proxy->devices.reset();
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    static json::value state() { return cloud_->control("GET", "/_fake/state"); }

    /// A proxy VM with a root of its own; `vm_id` empty: the cloud's Kestrel VM.
    Proxy& add_proxy(std::string vm_id) {
        auto proxy = std::make_unique<Proxy>();
        if (vm_id.empty()) vm_id = str(state().at("kestrel_vm_id"));
        proxy->vm_id = vm_id;
        proxy->root = dir_ / ("proxy" + std::to_string(proxies_.size()));
        for (const char* sub : {"etc", "log", "bin", "work"}) fs::create_directories(proxy->root / sub);
        fs::copy_file(KESTREL_KSFD_STANDIN, proxy->root / "bin/ksfd");
        auto settings = cloud_->make_conf();
        settings.kestrel_vm_id = vm_id;
        std::ofstream(proxy->root / "etc/ks_module_openstack.conf") << kestrel_test::module_config_text(settings);
        proxy->devices = std::make_unique<kestrel_test::DeviceHarness>(proxy->root / "devices");
        for (int i = 0; i < pool_size; ++i) {
            const std::string name = std::string("vd") + char('b' + i);
            proxy->devices->add_disk(name, "", std::string(disk_size, '\0'));
            proxy->free_disks.push_back(name);
        }
        proxies_.push_back(std::move(proxy));
        return *proxies_.back();
    }

    /// Seeds `count` stopped servers "web0".. with one boot volume each,
    /// holding volume_bytes(index); returns their ids. Seed the proxies first.
    std::vector<std::string> seed_servers(int count) {
        json::array servers;
        for (int i = 0; i < count; ++i)
            servers.push_back(json::object{{"name", "web" + std::to_string(i)},
                                           {"status", "SHUTOFF"},
                                           {"volumes", json::array{json::object{{"size", 1}, {"bootable", true}}}}});
        const auto answer = cloud_->control("POST", "/_fake/seed", json::serialize(json::object{{"servers", servers}}));
        std::vector<std::string> ids;
        for (const auto& id : answer.at("servers").as_array()) ids.push_back(str(id));
        const auto current = state();
        for (const auto& v : current.at("volumes").as_array()) seeded_volumes_.insert(str(v.at("id")));
        for (std::size_t i = 0; i < ids.size(); ++i)
            for (const auto& s : current.at("servers").as_array())
                if (str(s.at("id")) == ids[i]) {
                    const std::string volume = str(s.at("volumes_attached").at(0));
                    source_bytes_[volume] = volume_bytes(static_cast<int>(i), disk_size);
                    volume_of_server_[ids[i]] = volume;
                }
        return ids;
    }

    /// Gives every new attachment to a proxy VM the next disk of its pool:
    /// a copy of a snapshot gets the bytes of the snapshot's volume, any other
    /// volume (a restore's) a zeroed disk.
    void start_watch() {
        watching_ = true;
        watcher_ = std::thread([this] {
            while (watching_) {
                try {
                    const auto current = state();
                    std::map<std::string, std::string> snapshot_source;
                    for (const auto& s : current.at("snapshots").as_array())
                        snapshot_source[str(s.at("id"))] = str(s.at("volume_id"));
                    std::map<std::string, std::string> volume_snapshot;
                    for (const auto& v : current.at("volumes").as_array())
                        if (v.at("snapshot_id").is_string()) volume_snapshot[str(v.at("id"))] = str(v.at("snapshot_id"));
                    for (const auto& a : current.at("attachments").as_array()) {
                        if (str(a.at("device")) == "/dev/vda") continue;
                        const std::string volume = str(a.at("volume_id"));
                        for (auto& proxy : proxies_) {
                            if (str(a.at("server_id")) != proxy->vm_id) continue;
                            std::lock_guard<std::mutex> hold(watch_mutex_);
                            if (proxy->disk_of_volume.count(volume)) continue;
                            if (proxy->free_disks.empty()) {
                                pool_exhausted_ = true;
                                continue;
                            }
                            std::string bytes(disk_size, '\0');
                            if (const auto snap = volume_snapshot.find(volume); snap != volume_snapshot.end())
                                bytes = source_bytes_.at(snapshot_source.at(snap->second));
                            const std::string disk = proxy->free_disks.front();
                            proxy->free_disks.erase(proxy->free_disks.begin());
                            std::fstream(proxy->devices->work_dir() / (disk + ".img"),
                                         std::ios::in | std::ios::out | std::ios::binary)
                                << bytes;
                            proxy->devices->state().add_device(disk, volume.substr(0, 20));
                            proxy->disk_of_volume[volume] = disk;
                        }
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

    /// Runs `tasks` of `proxy` at once inside its namespace; the exit code and
    /// output of each by its label.
    static kestrel_test::DeviceHarness::Running start(Proxy& proxy, const std::vector<Task>& tasks) {
        // Disks of earlier runs were detached: the kernel no longer lists them.
        std::error_code ignored;
        fs::remove(proxy.devices->state().dir() / "devices", ignored);
        std::string script = "pids=()\n";
        for (const auto& task : tasks) {
            std::string line = kestrel::as_shell_word(KESTREL_PROGRAM);
            for (const auto& arg : task.args) line += " " + kestrel::as_shell_word(arg);
            const std::string out = kestrel::as_shell_word((proxy.root / (task.label + ".out")).string());
            script += "(" + line + " >" + out + " 2>&1; echo $? >" +
                      kestrel::as_shell_word((proxy.root / (task.label + ".status")).string()) + ") &\npids+=($!)\n";
        }
        script += "wait \"${pids[@]}\"\n";
        return proxy.devices->start({"/bin/bash", "-c", script},
                                    {{"KESTREL_ROOT", proxy.root.string()},
                                     {"KSFD_STANDIN_MEDIA", (proxy.root / "media").string()}});
    }
    /// The exit code of a task that ran (-1 when it never ended) and its output.
    static std::pair<int, std::string> outcome(const Proxy& proxy, const std::string& label) {
        const std::string status = file_bytes(proxy.root / (label + ".status"));
        return {status.empty() ? -1 : std::stoi(status), file_bytes(proxy.root / (label + ".out"))};
    }
    static void expect_success(const Proxy& proxy, const std::vector<Task>& tasks) {
        for (const auto& task : tasks) {
            const auto [status, output] = outcome(proxy, task.label);
            EXPECT_EQ(status, 0) << task.label << ":\n" << output;
        }
        // Contention shows in the shared log as a token cache file that could
        // not be written or read, a journal that could not be written or
        // read, or a sweep that took a running task's objects.
        const std::string log = file_bytes(proxy.root / "log/ks_module_openstack.log");
        for (const char* sign : {"Token cache", "journal", " left by "}) EXPECT_THAT(log, Not(HasSubstr(sign)));
    }

    static Task backup_task(const Proxy& proxy, const std::string& server, const std::string& name) {
        return {{"-1", "-b", server, "--autonomous", "-d", (proxy.root / "work").string(), "-n", name}, name};
    }
    static Task restore_task(const Proxy& proxy, const std::string& name, const std::string& new_name) {
        const std::string base = (proxy.root / "work" / name).string();
        const fs::path work = proxy.root / ("restore-" + name);
        fs::create_directories(work);
        return {{"-r", name, "--client-archive", base + ".ksfd", "--autonomous", "-e",
                 "last:true,new_name:" + new_name, "-d", work.string(), "-M", base + ".snap"},
                "restore-" + name};
    }

    /// The archive `name` of `proxy` holds exactly one disk, with the bytes
    /// of `server`'s volume, under the disk its copy was given.
    void expect_archive_of(const Proxy& proxy, const std::string& name, const std::string& server) {
        SCOPED_TRACE("archive " + name);
        const auto entries = archive_entries(proxy.root / "work" / (name + ".ksfd"));
        std::vector<std::string> disks;
        for (const auto& [entry, bytes] : entries)
            if (entry.starts_with("vd")) disks.push_back(entry);
        ASSERT_EQ(disks.size(), 1U);
        EXPECT_TRUE(entries.at(disks[0]) == source_bytes_.at(volume_of_server_.at(server))) << "another server's bytes";
        std::set<std::string> given;
        for (const auto& [volume, disk] : proxy.disk_of_volume)
            if (disk == disks[0]) given.insert(volume);
        EXPECT_EQ(given.size(), 1U) << "the disk was given to " << given.size() << " volumes";
    }

    /// The server restored as `new_name` has one volume, which `proxy` wrote
    /// with the bytes of `server`'s volume.
    void expect_restored(const Proxy& proxy, const std::string& new_name, const std::string& server) {
        SCOPED_TRACE("restore " + new_name);
        std::vector<std::string> volumes;
        const auto current = state();
        for (const auto& s : current.at("servers").as_array())
            if (str(s.at("name")) == new_name)
                for (const auto& v : s.at("volumes_attached").as_array()) volumes.push_back(str(v));
        ASSERT_EQ(volumes.size(), 1U);
        ASSERT_TRUE(proxy.disk_of_volume.count(volumes[0])) << "the new volume was never on a disk of this proxy";
        const std::string disk = proxy.disk_of_volume.at(volumes[0]);
        EXPECT_TRUE(file_bytes(proxy.devices->work_dir() / (disk + ".img")) ==
                    source_bytes_.at(volume_of_server_.at(server)))
            << "the restored volume holds other bytes";
        restored_volumes_.insert(volumes[0]);
    }

    /// Nothing of the tasks stays: no snapshot, no volume but the sources and
    /// the restored servers', no attachment to a proxy but its boot disk, no
    /// journal, and only whole token files in each root's cache.
    void expect_nothing_left() {
        const auto current = state();
        for (const auto& s : current.at("snapshots").as_array())
            EXPECT_EQ(str(s.at("status")), "deleting") << "snapshot " << str(s.at("id")) << " left";
        for (const auto& v : current.at("volumes").as_array()) {
            const std::string id = str(v.at("id"));
            if (str(v.at("status")) == "deleting" || seeded_volumes_.count(id) || restored_volumes_.count(id)) continue;
            ADD_FAILURE() << "volume " << id << " (" << str(v.at("name")) << ") left";
        }
        for (const auto& a : current.at("attachments").as_array())
            for (const auto& proxy : proxies_) {
                if (str(a.at("server_id")) != proxy->vm_id) continue;
                EXPECT_EQ(str(a.at("device")), "/dev/vda") << "volume " << str(a.at("volume_id")) << " left attached";
            }
        EXPECT_FALSE(pool_exhausted_) << "more attachments than disks in a pool";
        for (const auto& proxy : proxies_) {
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(proxy->root / "var/kestrel-journal", ignored))
                ADD_FAILURE() << "journal left: " << entry.path();
            int tokens = 0;
            for (const auto& entry : fs::directory_iterator(proxy->root / "var/token-cache", ignored)) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(name.ends_with(".token") && !name.starts_with(".")) << "stray file " << name;
                boost::system::error_code error;
                const auto parsed = json::parse(file_bytes(entry.path()), error);
                EXPECT_FALSE(error) << name << " is not whole";
                ++tokens;
            }
            EXPECT_GE(tokens, 1) << "no token was cached in " << proxy->root;
        }
    }

    static inline std::unique_ptr<kestrel_test::FakeCloud> cloud_;
    fs::path dir_;
    std::vector<std::unique_ptr<Proxy>> proxies_;
    std::map<std::string, std::string> source_bytes_;      // source volume -> bytes
    std::map<std::string, std::string> volume_of_server_;  // server -> its volume
    std::set<std::string> seeded_volumes_;  // every volume before the tasks
    std::set<std::string> restored_volumes_;
    std::mutex watch_mutex_;
    std::atomic<bool> watching_{false};
    std::atomic<bool> pool_exhausted_{false};
    std::thread watcher_;
};

// Two backups at once make the archives; then four backups and two restores
// of those archives at once, all on one proxy with one root.
TEST_F(OpenstackConcurrency, FourBackupsAndTwoRestoresOnOneProxy) {
    Proxy& proxy = add_proxy("");
    const auto servers = seed_servers(6);
    start_watch();

    const std::vector<Task> first{backup_task(proxy, servers[0], "b0"), backup_task(proxy, servers[1], "b1")};
    start(proxy, first).wait();
    expect_success(proxy, first);
    ASSERT_FALSE(HasFailure());

    std::vector<Task> second;
    for (int i = 2; i < 6; ++i) second.push_back(backup_task(proxy, servers[i], "b" + std::to_string(i)));
    second.push_back(restore_task(proxy, "b0", "copy0"));
    second.push_back(restore_task(proxy, "b1", "copy1"));
    start(proxy, second).wait();
    stop_watch();
    expect_success(proxy, second);

    for (int i = 0; i < 6; ++i) expect_archive_of(proxy, "b" + std::to_string(i), servers[i]);
    expect_restored(proxy, "copy0", servers[0]);
    expect_restored(proxy, "copy1", servers[1]);
    expect_nothing_left();
}

// Two proxy VMs, each with its own root and Kestrel VM id, back up two
// servers each at once, then each restores one of its backups while the
// other proxy does the same.
TEST_F(OpenstackConcurrency, TwoProxiesOnOneCloud) {
    const auto seeded = cloud_->control(
        "POST", "/_fake/seed",
        R"({"servers": [{"name": "kestrel-vm-2", "status": "ACTIVE", "volumes": [{"size": 10, "bootable": true, "name": "kestrel-vm-boot"}]}]})");
    Proxy& first = add_proxy("");
    Proxy& second = add_proxy(str(seeded.at("servers").at(0)));
    const auto servers = seed_servers(4);
    start_watch();

    const std::vector<Task> first_backups{backup_task(first, servers[0], "b0"), backup_task(first, servers[1], "b1")};
    const std::vector<Task> second_backups{backup_task(second, servers[2], "b2"),
                                           backup_task(second, servers[3], "b3")};
    {
        auto one = start(first, first_backups);
        auto two = start(second, second_backups);
        one.wait();
        two.wait();
    }
    expect_success(first, first_backups);
    expect_success(second, second_backups);
    ASSERT_FALSE(HasFailure());

    const std::vector<Task> first_restore{restore_task(first, "b0", "copy0")};
    const std::vector<Task> second_restore{restore_task(second, "b2", "copy2")};
    {
        auto one = start(first, first_restore);
        auto two = start(second, second_restore);
        one.wait();
        two.wait();
    }
    stop_watch();
    expect_success(first, first_restore);
    expect_success(second, second_restore);

    expect_archive_of(first, "b0", servers[0]);
    expect_archive_of(first, "b1", servers[1]);
    expect_archive_of(second, "b2", servers[2]);
    expect_archive_of(second, "b3", servers[3]);
    expect_restored(first, "copy0", servers[0]);
    expect_restored(second, "copy2", servers[2]);
    expect_nothing_left();
}

}  // namespace
