// The real program against real OpenStack services on loopback: Keystone,
// Nova (the stage's compute driver, a fake one whose image-booted servers
// have a root disk file), Cinder (fake volume driver) and Glance (file store),
// started by integration/run.sh. The suite builds its own cloud (a Kestrel
// VM, a server booted from a volume with a data volume, a server booted from
// an image with a data volume) and runs the client check, the listings, a
// full backup, the restores, a failing backup and Nova's createImage. The
// fake drivers give no guest block devices, so every volume attached to the
// Kestrel VM is shown to the module as a loop device over a file of the
// volume's size (device harness: private mount namespace, lsblk/udevadm
// stand-ins). The tests run in order and share what the earlier ones made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "openstack_client.h"
#include "support/device_harness.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using integ::Session;
using integ::text;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using namespace std::chrono_literals;

constexpr std::uintmax_t GiB = 1ull << 30;

std::string required_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

/// Recognisable bytes for a disk: `size` bytes at the start and at the last MiB.
std::string pattern(const std::string& tag, std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) bytes += tag + ":" + std::to_string(bytes.size()) + ";";
    bytes.resize(size);
    return bytes;
}

std::string read_at(const fs::path& path, std::uintmax_t offset, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

void write_at(const fs::path& path, std::uintmax_t offset, const std::string& data) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

/// Whole-file comparison in chunks (the images are gigabytes).
bool same_bytes(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    std::string chunk_a(8 << 20, '\0'), chunk_b(8 << 20, '\0');
    while (in_a && in_b) {
        in_a.read(chunk_a.data(), static_cast<std::streamsize>(chunk_a.size()));
        in_b.read(chunk_b.data(), static_cast<std::streamsize>(chunk_b.size()));
        if (in_a.gcount() != in_b.gcount()) return false;
        if (std::memcmp(chunk_a.data(), chunk_b.data(), static_cast<std::size_t>(in_a.gcount())) != 0) return false;
    }
    return true;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// Lines of the program's output that are not log lines (the protocol).
std::vector<std::string> protocol(const std::string& output) {
    std::vector<std::string> lines;
    for (auto& line : lines_of(output))
        if (line.rfind("[", 0) != 0) lines.push_back(line);
    return lines;
}

/// The ids of `key` (an array of objects) in a JSON answer.
std::set<std::string> ids_of(const json::value& answer, const char* key, const char* id = "id") {
    std::set<std::string> ids;
    for (const auto& item : answer.at(key).as_array()) ids.insert(text(item, id));
    return ids;
}

/// The cloud the suite builds, shared by the tests in their order.
struct World {
    integ::Cloud cloud;
    std::unique_ptr<Session> admin;  ///< admin of the admin project
    std::unique_ptr<Session> demo;   ///< the module's project and user
    std::string kestrel_vm, kestrel_boot;
    std::string web, web_boot, web_data;
    std::string base_image;  ///< in Glance, holds base_bytes
    std::string base_bytes;
    std::string imaged, imaged_data;  ///< a server booted from base_image, its data volume
    std::string group, keypair = "integ-key", flavor = "integ-tiny";
    // Nova refuses a server booted from an image a flavor without a disk.
    std::string disk_flavor = "integ-small";
    std::string fail_type;
    std::set<std::string> volumes_before_backup;
    fs::path root;     ///< KESTREL_ROOT of every run
    fs::path archive;  ///< the full backup, once made
    std::string setup_failure;
};

World* world = nullptr;

/// Shows every volume attached to the Kestrel VM while a command runs: each
/// new attachment gets the first free disk of the volume's size, listed with
/// the volume's serial. Remembers which volume got which disk.
class AttachmentWatcher {
public:
    AttachmentWatcher(kestrel_test::DeviceHarness& devices, std::vector<std::pair<std::string, std::uintmax_t>> disks)
        : devices_(devices), free_(std::move(disks)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~AttachmentWatcher() { stop(); }

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    /// Volume id -> disk name of every volume shown so far.
    std::map<std::string, std::string> shown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }

private:
    void loop() {
        while (running_) {
            try {
                const auto answer = world->demo->must(
                    "GET", world->demo->nova("/servers/" + world->kestrel_vm + "/os-volume_attachments"), "", {200});
                for (const auto& attachment : answer.at("volumeAttachments").as_array()) {
                    const std::string volume = text(attachment, "volumeId");
                    if (volume == world->kestrel_boot || shown().count(volume)) continue;
                    const auto details = world->demo->must("GET", world->demo->cinder("/volumes/" + volume), "", {200});
                    const auto size = static_cast<std::uintmax_t>(details.at("volume").at("size").to_number<int64_t>()) * GiB;
                    for (auto it = free_.begin(); it != free_.end(); ++it) {
                        if (it->second != size) continue;
                        devices_.state().add_device(it->first, volume.substr(0, 20), "disk",
                                                    std::to_string(size / GiB) + "G");
                        std::lock_guard<std::mutex> lock(mutex_);
                        shown_[volume] = it->first;
                        free_.erase(it);
                        break;
                    }
                }
            } catch (...) {
            }
            std::this_thread::sleep_for(200ms);
        }
    }

    kestrel_test::DeviceHarness& devices_;
    std::vector<std::pair<std::string, std::uintmax_t>> free_;
    std::map<std::string, std::string> shown_;
    std::mutex mutex_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

std::string volume_status(const std::string& id) {
    const auto reply = world->demo->call("GET", world->demo->cinder("/volumes/" + id));
    if (reply.status == 404) return "gone";
    return text(reply.json.at("volume"), "status");
}

std::string make_volume(Session& session, const std::string& name, int size_gb, const std::string& type,
                        bool bootable) {
    json::object volume{{"size", size_gb}, {"name", name}};
    if (!type.empty()) volume["volume_type"] = type;
    const auto made = session.must("POST", session.cinder("/volumes"), json::serialize(json::object{{"volume", volume}}),
                                   {202});
    const std::string id = text(made.at("volume"), "id");
    std::string status;
    if (!integ::eventually([&] { return (status = volume_status(id)) == "available" || status == "error"; }, 120s) ||
        status != "available")
        throw std::runtime_error("volume " + name + " did not become available: " + status);
    if (bootable)
        session.must("POST", session.cinder("/volumes/" + id + "/action"), R"({"os-set_bootable": {"bootable": true}})",
                     {200});
    return id;
}

/// Id of the volume type `name` on back-end `backend`, made when missing (a
/// second run against the same services finds it).
std::string volume_type(Session& admin, const std::string& name, const std::string& backend) {
    const auto types = admin.must("GET", admin.cinder("/types"), "", {200});
    for (const auto& type : types.at("volume_types").as_array())
        if (text(type, "name") == name) return text(type, "id");
    const auto made = admin.must("POST", admin.cinder("/types"),
                                 R"({"volume_type": {"name": ")" + name +
                                     R"(", "extra_specs": {"volume_backend_name": ")" + backend + R"("}}})",
                                 {200});
    return text(made.at("volume_type"), "id");
}

std::string server_status(const std::string& id) {
    const auto reply = world->demo->call("GET", world->demo->nova("/servers/" + id));
    if (reply.status == 404) return "gone";
    return text(reply.json.at("server"), "status");
}

/// Makes the server `body` describes and waits until it is ACTIVE.
std::string create_server(const json::object& body) {
    const auto made = world->demo->must("POST", world->demo->nova("/servers"), json::serialize(body), {202});
    const std::string id = text(made.at("server"), "id");
    std::string status;
    if (!integ::eventually([&] { return (status = server_status(id)) == "ACTIVE" || status == "ERROR"; }, 180s) ||
        status != "ACTIVE")
        throw std::runtime_error("server " + text(body.at("server"), "name") + " did not become ACTIVE: " + status);
    return id;
}

std::string boot_server(const std::string& name, const std::string& boot_volume, json::object extra = {},
                        json::object hints = {}) {
    json::object server{{"name", name},
                        {"flavorRef", world->flavor},
                        {"networks", "none"},
                        {"block_device_mapping_v2",
                         json::array{json::object{{"boot_index", 0},
                                                  {"uuid", boot_volume},
                                                  {"source_type", "volume"},
                                                  {"destination_type", "volume"},
                                                  {"delete_on_termination", false}}}}};
    for (auto& [key, value] : extra) server[key] = value;
    json::object body{{"server", server}};
    if (!hints.empty()) body["os:scheduler_hints"] = hints;
    return create_server(body);
}

std::string boot_from_image(const std::string& name, const std::string& image) {
    return create_server(json::object{
        {"server", {{"name", name}, {"flavorRef", world->disk_flavor}, {"imageRef", image}, {"networks", "none"}}}});
}

/// The root disk of a server booted from an image (the stage's compute driver keeps it there).
fs::path disk_of(const std::string& server) { return fs::path(world->cloud.instances_path) / server / "disk"; }

std::string whole_file(const fs::path& path) { return read_at(path, 0, static_cast<std::size_t>(fs::file_size(path))); }

std::string image_status(const std::string& id) {
    const auto reply = world->demo->call("GET", world->demo->glance("/v2/images/" + id));
    if (reply.status == 404) return "gone";
    return text(reply.json, "status");
}

/// Waits until the image is active; throws when it ends otherwise.
void wait_for_image(const std::string& id) {
    std::string status;
    if (!integ::eventually(
            [&] { return (status = image_status(id)) == "active" || status == "killed" || status == "gone"; }, 120s) ||
        status != "active")
        throw std::runtime_error("image " + id + " did not become active: " + status);
}

/// A raw image in Glance holding `bytes`.
std::string upload_image(const std::string& name, const std::string& bytes) {
    const auto made = world->demo->must(
        "POST", world->demo->glance("/v2/images"),
        R"({"name": ")" + name + R"(", "disk_format": "raw", "container_format": "bare"})", {201});
    const std::string id = text(made, "id");
    const auto stored =
        world->demo->call("PUT", world->demo->glance("/v2/images/" + id + "/file"), bytes, "application/octet-stream");
    if (stored.status != 204) throw std::runtime_error("upload of image " + name + ": " + stored.body);
    wait_for_image(id);
    return id;
}

std::string image_bytes(const std::string& id) {
    const auto reply = world->demo->call("GET", world->demo->glance("/v2/images/" + id + "/file"));
    if (reply.status != 200) throw std::runtime_error("download of image " + id + ": " + std::to_string(reply.status));
    return reply.body;
}

/// The raw disk a qcow2 image holds, read with qemu-img.
std::string raw_of_qcow2(const std::string& bytes) {
    const fs::path dir = world->root / "qcow2";
    fs::create_directories(dir);
    std::ofstream(dir / "image.qcow2", std::ios::binary | std::ios::trunc) << bytes;
    const std::string command = "qemu-img convert -f qcow2 -O raw '" + (dir / "image.qcow2").string() + "' '" +
                                (dir / "image.raw").string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("not a qcow2 image: " + command);
    std::string raw = whole_file(dir / "image.raw");
    fs::remove_all(dir);
    return raw;
}

std::set<std::string> project_images() {
    return ids_of(world->demo->must("GET", world->demo->glance("/v2/images"), "", {200}), "images");
}

void attach(const std::string& server, const std::string& volume) {
    world->demo->must("POST", world->demo->nova("/servers/" + server + "/os-volume_attachments"),
                      R"({"volumeAttachment": {"volumeId": ")" + volume + R"("}})", {200});
    if (!integ::eventually([&] { return volume_status(volume) == "in-use"; }, 120s))
        throw std::runtime_error("volume " + volume + " was not attached to " + server);
}

std::set<std::string> project_volumes() {
    return ids_of(world->demo->must("GET", world->demo->cinder("/volumes/detail"), "", {200}), "volumes");
}
std::set<std::string> project_snapshots() {
    return ids_of(world->demo->must("GET", world->demo->cinder("/snapshots/detail"), "", {200}), "snapshots");
}
std::set<std::string> kestrel_attachments() {
    return ids_of(world->demo->must("GET", world->demo->nova("/servers/" + world->kestrel_vm + "/os-volume_attachments"),
                                    "", {200}),
                  "volumeAttachments", "volumeId");
}

class OpenstackLocal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world = new World;
        try {
            build_cloud();
        } catch (const std::exception& e) {
            world->setup_failure = e.what();
        }
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        if (!world->root.empty()) fs::remove_all(world->root, ignored);
        delete world;
        world = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(world->setup_failure, "") << "the suite could not build its cloud";
        ASSERT_FALSE(required_env("KESTREL_PROGRAM").empty()) << "KESTREL_PROGRAM names the program under test";
    }

    static void build_cloud() {
        World& w = *world;
        w.cloud = integ::Cloud::from_environment();
        w.admin = std::make_unique<Session>(w.cloud, w.cloud.admin_user, w.cloud.admin_password, w.cloud.admin_project);
        w.demo = std::make_unique<Session>(w.cloud, w.cloud.demo_user, w.cloud.demo_password, w.cloud.demo_project);

        w.admin->must("POST", w.admin->nova("/flavors"),
                      R"({"flavor": {"name": "integ.tiny", "ram": 512, "vcpus": 1, "disk": 0, "id": ")" + w.flavor +
                          R"("}})",
                      {200, 409});
        w.admin->must("POST", w.admin->nova("/flavors"),
                      R"({"flavor": {"name": "integ.small", "ram": 512, "vcpus": 1, "disk": 1, "id": ")" +
                          w.disk_flavor + R"("}})",
                      {200, 409});
        // Cinder's default quota (10 volumes, 10 snapshots) is less than a
        // backup, two restores and a failing backup hold at their peak.
        w.admin->must("PUT", w.admin->cinder("/os-quota-sets/" + w.cloud.demo_project),
                      R"({"quota_set": {"volumes": 100, "snapshots": 100, "gigabytes": 10000}})", {200});
        volume_type(*w.admin, "integ-fake", "fake");
        // Volumes of this type live on the back-end whose snapshots fail.
        w.fail_type = volume_type(*w.admin, "integ-failsnap", "failsnap");
        (void)w.demo->call("DELETE", w.demo->nova("/os-keypairs/" + w.keypair));
        w.demo->must("POST", w.demo->nova("/os-keypairs"), R"({"keypair": {"name": ")" + w.keypair + R"("}})",
                     {200, 201});
        const auto group = w.demo->must("POST", w.demo->nova("/os-server-groups"),
                                        R"({"server_group": {"name": "integ-group", "policies": ["affinity"]}})", {200});
        w.group = text(group.at("server_group"), "id");

        w.kestrel_boot = make_volume(*w.demo, "kestrel-boot", 1, "integ-fake", true);
        w.kestrel_vm = boot_server("kestrel-vm", w.kestrel_boot);
        w.web_boot = make_volume(*w.demo, "web-boot", 1, "integ-fake", true);
        w.web_data = make_volume(*w.demo, "web-data", 2, "integ-fake", false);
        w.web = boot_server("integ-web", w.web_boot, {{"key_name", w.keypair}, {"metadata", {{"role", "web"}}}},
                            {{"group", w.group}});
        attach(w.web, w.web_data);
        w.base_bytes = pattern("base-image", 4 << 20);
        w.base_image = upload_image("integ-base", w.base_bytes);
        w.imaged = boot_from_image("integ-imaged", w.base_image);
        w.imaged_data = make_volume(*w.demo, "imaged-data", 1, "integ-fake", false);
        attach(w.imaged, w.imaged_data);

        std::string pattern_dir = (fs::temp_directory_path() / "ks_integ_XXXXXX").string();
        w.root = ::mkdtemp(pattern_dir.data());
        for (const char* dir : {"etc", "log", "bin", "work"}) fs::create_directories(w.root / dir);
        fs::copy_file(required_env("KESTREL_KSFD"), w.root / "bin/ksfd");
        std::ofstream(w.root / "etc/ks_module_openstack.conf")
            << "identity_url " << w.cloud.auth_url << "\ncompute_url " << w.cloud.nova_url << "\nvolume_url "
            << w.cloud.cinder_url(w.cloud.demo_project) << "\nproject_id " << w.cloud.demo_project << "\nusername "
            << w.cloud.demo_user << "\npassword " << w.cloud.demo_password << "\nadmin_name " << w.cloud.admin_user
            << "\nadmin_password " << w.cloud.admin_password << "\nadmin_project_name "
            << w.cloud.admin_project_name << "\nadmin_project_domain_name " << w.cloud.domain << "\ndomain "
            << w.cloud.domain << "\ntimeout 60\nkestrel-vm-id " << w.kestrel_vm << "\n";
    }

    /// Runs the program (without devices) and returns its status and output;
    /// `root` is the KESTREL_ROOT, the suite's when empty.
    static kestrel_test::CommandResult run_plain(const std::vector<std::string>& args, fs::path root = {}) {
        if (root.empty()) root = world->root;
        std::vector<std::string> argv{required_env("KESTREL_PROGRAM")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env{{"KESTREL_ROOT", root.string()}};
        return kestrel_test::detail::run_command(argv, root / "plain.out", env);
    }

    /// Runs the program among `devices`, showing attached volumes on `disks`.
    static kestrel_test::CommandResult run_with_devices(kestrel_test::DeviceHarness& devices,
                                                        std::vector<std::pair<std::string, std::uintmax_t>> disks,
                                                        const std::vector<std::string>& args,
                                                        std::map<std::string, std::string>* shown = nullptr,
                                                        fs::path root = {}) {
        if (root.empty()) root = world->root;
        AttachmentWatcher watcher(devices, std::move(disks));
        std::vector<std::string> argv{required_env("KESTREL_PROGRAM")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = devices.run(argv, {{"KESTREL_ROOT", root.string()},
                                         {"KSFD_STANDIN_MEDIA", (root / "media").string()}});
        watcher.stop();
        if (shown) *shown = watcher.shown();
        return result;
    }

    /// Waits until the cloud holds no snapshot, no volume beyond `volumes`
    /// and no attachment to the Kestrel VM but its boot volume; deletions
    /// the module asked for may still be running when it ends.
    static void expect_nothing_left(const std::set<std::string>& volumes) {
        std::set<std::string> now_volumes, now_snapshots, now_attached;
        const bool clean = integ::eventually(
            [&] {
                now_volumes = project_volumes();
                now_snapshots = project_snapshots();
                now_attached = kestrel_attachments();
                return now_volumes == volumes && now_snapshots.empty() &&
                       now_attached == std::set<std::string>{world->kestrel_boot};
            },
            60s);
        EXPECT_TRUE(clean) << "volumes " << now_volumes.size() << " (expected " << volumes.size() << "), snapshots "
                           << now_snapshots.size() << ", Kestrel VM attachments " << now_attached.size();
    }
};

TEST_F(OpenstackLocal, ClientCheckListingsAndRestoreParameters) {
    const auto check = run_plain({"-t"});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_THAT(protocol(check.output), Contains("Module version: 2.1.1"));

    const auto plain = run_plain({"-l"});
    ASSERT_EQ(plain.status, 0) << plain.output;
    EXPECT_THAT(protocol(plain.output), Contains(world->web + "|integ-web|ACTIVE"));
    EXPECT_THAT(protocol(plain.output), Contains(world->kestrel_vm + "|kestrel-vm|ACTIVE"));
    const auto headed = run_plain({"-L"});
    ASSERT_EQ(headed.status, 0) << headed.output;
    ASSERT_THAT(protocol(headed.output), Not(IsEmpty()));
    EXPECT_EQ(protocol(headed.output).front(), "ID|Name|Status");
    EXPECT_THAT(protocol(headed.output), SizeIs(protocol(plain.output).size() + 1));

    const auto listed = run_plain({"-o"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    const auto lines = protocol(listed.output);
    ASSERT_THAT(lines, SizeIs(12)) << listed.output;
    std::map<std::string, std::string> by_name;
    for (const auto& line : lines) by_name[line.substr(0, line.find(':'))] = line;
    // The stand-in network service has no networks; Glance holds the suite's image.
    EXPECT_THAT(by_name["network_uuid"], HasSubstr(": UUID :ORIGINAL:"));
    EXPECT_THAT(by_name["image_uuid"], HasSubstr(": UUID :" + world->base_image + ":"));
    EXPECT_THAT(by_name["server_group_id"], HasSubstr(world->group + "##SEP##NONE:"));
    EXPECT_THAT(by_name["flavor_id"], HasSubstr(world->flavor));
    EXPECT_THAT(by_name["volume_type_id"], HasSubstr(world->fail_type));
    EXPECT_THAT(by_name["server_availability_zone_name"], HasSubstr(":nova:"));
    EXPECT_THAT(by_name["root_disk_as"], HasSubstr(": string :image##SEP##volume:"));
}

// Nova's createImage of the volume-backed server snapshots both volumes at
// one moment (the stage's driver has no guest agent: not quiesced); the
// backup goes on from those snapshots, and its image goes with them.
TEST_F(OpenstackLocal, FullBackupOfServerBootedFromVolume) {
    world->volumes_before_backup = project_volumes();
    const auto images_before = project_images();
    kestrel_test::DeviceHarness devices(world->root / "backup-devices");
    // What the copies of the two volumes hold, as the Kestrel VM reads them.
    const fs::path boot_copy = devices.add_disk("vdb", "", 1 * GiB);
    const fs::path data_copy = devices.add_disk("vdc", "", 2 * GiB);
    write_at(boot_copy, 0, pattern("boot", 1 << 20));
    write_at(boot_copy, GiB - (1 << 20), pattern("boot-end", 1 << 20));
    write_at(data_copy, 0, pattern("data", 1 << 20));
    write_at(data_copy, 2 * GiB - (1 << 20), pattern("data-end", 1 << 20));

    const fs::path work = world->root / "work";
    std::map<std::string, std::string> shown;
    const auto backup = run_with_devices(devices, {{"vdb", 1 * GiB}, {"vdc", 2 * GiB}},
                                         {"-1", "-b", world->web, "--autonomous", "-d", work.string(), "-n", "full1"},
                                         &shown);
    ASSERT_EQ(backup.status, 0) << backup.output;
    EXPECT_THAT(shown, SizeIs(2));
    world->archive = work / "full1.ksfd";
    ASSERT_TRUE(fs::exists(world->archive)) << backup.output;
    EXPECT_THAT(backup.output, HasSubstr("backup of VM '" + world->web + "' completed successfully"));

    EXPECT_THAT(backup.output, HasSubstr("maps 2 snapshot(s) of one moment"));
    EXPECT_THAT(backup.output, HasSubstr("' taken: one moment\n"));
    expect_nothing_left(world->volumes_before_backup);
    EXPECT_EQ(project_images(), images_before);
    EXPECT_EQ(volume_status(world->web_boot), "in-use");
    EXPECT_EQ(volume_status(world->web_data), "in-use");
}

TEST_F(OpenstackLocal, RestoreWithoutDeploymentUnpacksOnly) {
    ASSERT_FALSE(world->archive.empty()) << "needs the full backup";
    const fs::path restore = world->root / "restore-only";
    fs::create_directories(restore);
    const auto base = world->archive.parent_path() / "full1";
    const auto result = run_plain({"-r", "full1", "--client-archive", world->archive.string(), "--autonomous", "-e",
                                   "last:true,without_deployment_restore:yes", "-d", restore.string(), "-M",
                                   base.string() + ".snap"});
    ASSERT_EQ(result.status, 0) << result.output;
    // The restore directory stays, with what the archive holds.
    const fs::path unpacked = restore / "full1.rest";
    EXPECT_TRUE(fs::exists(unpacked / "vm.config"));
    EXPECT_TRUE(fs::exists(unpacked / (world->web_boot + ".conf")));
    EXPECT_TRUE(fs::exists(unpacked / (world->web_data + ".conf")));
    // The images are the devices as the Kestrel VM showed them.
    const fs::path devices = world->root / "backup-devices";
    ASSERT_TRUE(fs::exists(unpacked / "vdb") && fs::exists(unpacked / "vdc")) << result.output;
    EXPECT_TRUE(same_bytes(unpacked / "vdb", devices / "vdb.img"));
    EXPECT_TRUE(same_bytes(unpacked / "vdc", devices / "vdc.img"));
    EXPECT_EQ(project_volumes(), world->volumes_before_backup) << "nothing is made in the cloud";
    std::error_code ignored;
    fs::remove_all(restore, ignored);
}

TEST_F(OpenstackLocal, DeploymentRestoresVolumesAndServer) {
    ASSERT_FALSE(world->archive.empty()) << "needs the full backup";
    kestrel_test::DeviceHarness devices(world->root / "restore-devices");
    const fs::path boot_disk = devices.add_disk("vdd", "", 1 * GiB);
    const fs::path data_disk = devices.add_disk("vde", "", 2 * GiB);
    const fs::path restore = world->root / "restore-deploy";
    fs::create_directories(restore);
    const auto base = world->archive.parent_path() / "full1";
    std::map<std::string, std::string> shown;
    const auto result = run_with_devices(devices, {{"vdd", 1 * GiB}, {"vde", 2 * GiB}},
                                         {"-r", "full1", "--client-archive", world->archive.string(), "--autonomous",
                                          "-e", "last:true", "-d", restore.string(), "-M", base.string() + ".snap"},
                                         &shown);
    ASSERT_THAT(shown, SizeIs(2)) << result.output;
    // The bytes reached the new volumes' devices.
    EXPECT_EQ(read_at(boot_disk, 0, 1 << 20), pattern("boot", 1 << 20));
    EXPECT_EQ(read_at(boot_disk, GiB - (1 << 20), 1 << 20), pattern("boot-end", 1 << 20));
    EXPECT_EQ(read_at(data_disk, 0, 1 << 20), pattern("data", 1 << 20));
    EXPECT_EQ(read_at(data_disk, 2 * GiB - (1 << 20), 1 << 20), pattern("data-end", 1 << 20));
    EXPECT_EQ(kestrel_attachments(), std::set<std::string>{world->kestrel_boot});

    // The server half: Nova made the server from the restored volumes, with
    // the flavor, key pair, metadata and server group of the one backed up.
    ASSERT_EQ(result.status, 0) << result.output;
    const auto servers = world->demo->must("GET", world->demo->nova("/servers/detail"), "", {200});
    json::value made;
    for (const auto& server : servers.at("servers").as_array())
        if (text(server, "name") == "integ-web_2") made = server;
    ASSERT_TRUE(made.is_object()) << result.output;
    const std::string made_id = text(made, "id");
    EXPECT_EQ(text(made, "status"), "ACTIVE");
    EXPECT_EQ(text(made, "key_name"), world->keypair);
    EXPECT_EQ(text(made.at("flavor"), "id"), world->flavor);
    EXPECT_EQ(json::serialize(made.at("metadata")), R"({"role":"web"})");
    const auto group = world->demo->must("GET", world->demo->nova("/os-server-groups/" + world->group), "", {200});
    std::set<std::string> members;
    for (const auto& member : group.at("server_group").at("members").as_array())
        members.insert(std::string(member.as_string()));
    EXPECT_THAT(members, Contains(made_id));
    // The restored volumes are attached to it, the copy of the boot volume
    // where the original boot volume was, and bootable.
    const auto devices_of = [](const std::string& server) {
        std::map<std::string, std::string> by_volume;
        const auto answer =
            world->demo->must("GET", world->demo->nova("/servers/" + server + "/os-volume_attachments"), "", {200});
        for (const auto& attachment : answer.at("volumeAttachments").as_array())
            by_volume[text(attachment, "volumeId")] = text(attachment, "device");
        return by_volume;
    };
    const auto original = devices_of(world->web);
    const auto restored = devices_of(made_id);
    ASSERT_THAT(restored, SizeIs(2));
    for (const auto& [volume, disk] : shown) {
        ASSERT_TRUE(restored.count(volume)) << volume << " is not attached to the restored server";
        EXPECT_EQ(restored.at(volume), original.at(disk == "vdd" ? world->web_boot : world->web_data)) << volume;
        const auto details = world->demo->must("GET", world->demo->cinder("/volumes/" + volume), "", {200});
        EXPECT_EQ(text(details.at("volume"), "status"), "in-use") << volume;
        EXPECT_EQ(text(details.at("volume"), "bootable"), disk == "vdd" ? "true" : "false") << volume;
    }
}

TEST_F(OpenstackLocal, FailedSnapshotLeavesNothingBehind) {
    const std::string boot = make_volume(*world->demo, "fail-boot", 1, "integ-fake", true);
    const std::string data = make_volume(*world->demo, "fail-data", 1, world->fail_type, false);
    const std::string server = boot_server("integ-fail", boot);
    attach(server, data);
    const auto volumes = project_volumes();

    kestrel_test::DeviceHarness devices(world->root / "fail-devices");
    devices.add_disk("vdf", "", 1 * GiB);
    devices.add_disk("vdg", "", 1 * GiB);
    const fs::path work = world->root / "work-fail";
    const auto backup = run_with_devices(devices, {{"vdf", 1 * GiB}, {"vdg", 1 * GiB}},
                                         {"-1", "-b", server, "--autonomous", "-d", work.string(), "-n", "fail1"});
    EXPECT_EQ(backup.status, 6) << backup.output;
    EXPECT_THAT(backup.output, HasSubstr("has unexpected status: error"));
    expect_nothing_left(volumes);
}

// Cinder's own quota set with usage: a snapshot quota with nothing left
// fails the backup before it makes anything, with the shortfall named.
TEST_F(OpenstackLocal, QuotaShortfallFailsBeforeAnySnapshot) {
    const auto usage = world->demo->must(
        "GET", world->demo->cinder("/os-quota-sets/" + world->cloud.demo_project + "?usage=true"), "", {200});
    const auto in_use = usage.at("quota_set").at("snapshots").at("in_use").to_number<std::int64_t>();
    world->admin->must("PUT", world->admin->cinder("/os-quota-sets/" + world->cloud.demo_project),
                       R"({"quota_set": {"snapshots": )" + std::to_string(in_use + 1) + "}}", {200});
    const auto volumes = project_volumes();
    kestrel_test::DeviceHarness devices(world->root / "quota-devices");
    const auto backup = run_with_devices(devices, {},
                                         {"-1", "-b", world->web, "--autonomous", "-d",
                                          (world->root / "work-quota").string(), "-n", "quota1"});
    world->admin->must("PUT", world->admin->cinder("/os-quota-sets/" + world->cloud.demo_project),
                       R"({"quota_set": {"snapshots": 100}})", {200});
    EXPECT_EQ(backup.status, 6) << backup.output;
    EXPECT_THAT(backup.output, HasSubstr("not enough block-storage quota for snapshots: 2 needed, 1 left, 1 missing"));
    expect_nothing_left(volumes);
}

// The module as an operator of a cloud with application credentials sets it
// up: the identity endpoint, a credential of the demo user and the Kestrel
// VM, nothing else (but the time limit every run of the stage has). The
// endpoints come from Keystone's catalog; the token of the first run is
// reused by the later ones from <root>/var/token-cache.
TEST_F(OpenstackLocal, ApplicationCredentialAndCatalogAlone) {
    const integ::Cloud& cloud = world->cloud;
    const auto users = world->admin->must("GET", cloud.auth_url + "/users?name=" + cloud.demo_user, "", {200});
    ASSERT_THAT(users.at("users").as_array(), SizeIs(1));
    const std::string demo_id = text(users.at("users").at(0), "id");
    const std::string name = "kestrel-integ-" + std::to_string(::getpid());
    const auto made = world->demo->must("POST", cloud.auth_url + "/users/" + demo_id + "/application_credentials",
                                        R"({"application_credential": {"name": ")" + name + R"("}})", {201});
    const std::string credential = text(made.at("application_credential"), "id");
    const std::string secret = text(made.at("application_credential"), "secret");
    ASSERT_FALSE(credential.empty());
    ASSERT_FALSE(secret.empty());

    std::string pattern_dir = (fs::temp_directory_path() / "ks_integ_cred_XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern_dir.data());
    struct Cleanup {
        fs::path root;
        std::string url;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(root, ignored);
            (void)world->demo->call("DELETE", url);
        }
    } cleanup{root, cloud.auth_url + "/users/" + demo_id + "/application_credentials/" + credential};
    for (const char* dir : {"etc", "log", "bin", "work"}) fs::create_directories(root / dir);
    fs::copy_file(required_env("KESTREL_KSFD"), root / "bin/ksfd");
    std::ofstream(root / "etc/ks_module_openstack.conf")
        << "identity_url " << cloud.auth_url << "\napplication_credential_id " << credential
        << "\napplication_credential_secret " << secret << "\ntimeout 60\nkestrel-vm-id " << world->kestrel_vm
        << "\n";

    const auto check = run_plain({"-t"}, root);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_THAT(protocol(check.output), Contains("Module version: 2.1.1"));
    EXPECT_THAT(check.output, HasSubstr("Compute endpoint: " + cloud.nova_url + " (from the catalog"));
    EXPECT_THAT(check.output, HasSubstr("Volume endpoint: " + cloud.cinder_url(cloud.demo_project) +
                                        " (from the catalog"));
    EXPECT_THAT(check.output, HasSubstr("Image endpoint: " + cloud.glance_url + " (from the catalog"));

    const auto plain = run_plain({"-l"}, root);
    ASSERT_EQ(plain.status, 0) << plain.output;
    EXPECT_THAT(protocol(plain.output), Contains(world->web + "|integ-web|ACTIVE"));
    EXPECT_THAT(protocol(plain.output), Contains(world->kestrel_vm + "|kestrel-vm|ACTIVE"));

    const auto volumes = project_volumes();
    kestrel_test::DeviceHarness devices(root / "devices");
    devices.add_disk("vdb", "", 1 * GiB);
    devices.add_disk("vdc", "", 2 * GiB);
    const auto backup = run_with_devices(devices, {{"vdb", 1 * GiB}, {"vdc", 2 * GiB}},
                                         {"-1", "-b", world->web, "--autonomous", "-d", (root / "work").string(), "-n",
                                          "cred1"},
                                         nullptr, root);
    ASSERT_EQ(backup.status, 0) << backup.output;
    EXPECT_TRUE(fs::exists(root / "work/cred1.ksfd")) << backup.output;
    EXPECT_THAT(backup.output, HasSubstr("backup of VM '" + world->web + "' completed successfully"));
    expect_nothing_left(volumes);

    // The secret and the tokens stay out of what the module wrote.
    for (const auto& output : {check.output, plain.output, backup.output}) {
        EXPECT_EQ(output.find(secret), std::string::npos);
    }
}

// The stage itself, without the module: Nova boots a server from a Glance
// image onto a disk file, and its createImage puts that file's bytes, as
// they are now, into a new image in Glance.
TEST_F(OpenstackLocal, CreateImageOfServerBootedFromImageHoldsItsDisk) {
    const fs::path disk = disk_of(world->imaged);
    ASSERT_TRUE(fs::exists(disk));
    EXPECT_TRUE(whole_file(disk) == world->base_bytes) << "the server's disk holds its image";
    write_at(disk, 1 << 20, pattern("written-by-the-guest", 1 << 20));
    const std::string now = whole_file(disk);

    world->demo->compute_microversion = "2.45";  // createImage answers the image id
    const auto reply = world->demo->call("POST", world->demo->nova("/servers/" + world->imaged + "/action"),
                                         R"({"createImage": {"name": "integ-snapshot"}})");
    world->demo->compute_microversion = "2.37";
    ASSERT_EQ(reply.status, 202) << reply.body;
    const std::string image = text(reply.json, "image_id");
    ASSERT_FALSE(image.empty()) << reply.body;
    struct Cleanup {
        std::string url;
        ~Cleanup() { (void)world->demo->call("DELETE", url); }
    } cleanup{world->demo->glance("/v2/images/" + image)};

    wait_for_image(image);
    const auto record = world->demo->must("GET", world->demo->glance("/v2/images/" + image), "", {200});
    // As libvirt writes it: the disk in a qcow2 container.
    EXPECT_EQ(text(record, "disk_format"), "qcow2");
    EXPECT_EQ(text(record, "container_format"), "bare");
    EXPECT_TRUE(raw_of_qcow2(image_bytes(image)) == now) << "the image holds the disk as it was at the snapshot";
}

// A server booted from an image with a data volume, through the module:
// backup, restore under a new name; the new server boots from a new image
// holding the original root disk, and its data volume holds the original's
// bytes. The backup's temporary image is gone afterwards.
TEST_F(OpenstackLocal, RoundTripOfServerBootedFromImage) {
    // The module reads the image service at the stage's Glance.
    const fs::path root = world->root / "imaged";
    for (const char* dir : {"etc", "log", "bin", "work"}) fs::create_directories(root / dir);
    fs::copy_file(world->root / "bin/ksfd", root / "bin/ksfd", fs::copy_options::overwrite_existing);
    fs::copy_file(world->root / "etc/ks_module_openstack.conf", root / "etc/ks_module_openstack.conf",
                  fs::copy_options::overwrite_existing);
    std::ofstream(root / "etc/ks_module_openstack.conf", std::ios::app) << "image_url " << world->cloud.glance_url
                                                                        << "\n";

    const fs::path disk = disk_of(world->imaged);
    ASSERT_TRUE(fs::exists(disk));
    write_at(disk, 0, pattern("root-before-backup", 1 << 20));
    const std::string root_disk = whole_file(disk);
    const auto images = project_images();
    const auto volumes = project_volumes();

    kestrel_test::DeviceHarness devices(root / "backup-devices");
    const fs::path data_copy = devices.add_disk("vdb", "", 1 * GiB);
    write_at(data_copy, 0, pattern("imaged-data", 1 << 20));
    write_at(data_copy, GiB - (1 << 20), pattern("imaged-data-end", 1 << 20));
    const fs::path work = root / "work";
    std::map<std::string, std::string> shown;
    const auto backup = run_with_devices(devices, {{"vdb", 1 * GiB}},
                                         {"-1", "-b", world->imaged, "--autonomous", "-d", work.string(), "-n", "img1"},
                                         &shown, root);
    ASSERT_EQ(backup.status, 0) << backup.output;
    EXPECT_THAT(shown, SizeIs(1));
    const fs::path archive = work / "img1.ksfd";
    ASSERT_TRUE(fs::exists(archive)) << backup.output;
    expect_nothing_left(volumes);
    std::set<std::string> now_images;
    EXPECT_TRUE(integ::eventually([&] { return (now_images = project_images()) == images; }, 60s))
        << "the backup's image is still in Glance: " << now_images.size() << " images, " << images.size()
        << " before";

    kestrel_test::DeviceHarness restore_devices(root / "restore-devices");
    const fs::path data_disk = restore_devices.add_disk("vdc", "", 1 * GiB);
    const fs::path restore = root / "restore";
    fs::create_directories(restore);
    shown.clear();
    const auto result = run_with_devices(restore_devices, {{"vdc", 1 * GiB}},
                                         {"-r", "img1", "--client-archive", archive.string(), "--autonomous", "-e",
                                          "last:true", "-d", restore.string(), "-M", (work / "img1.snap").string()},
                                         &shown, root);
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_THAT(shown, SizeIs(1)) << result.output;
    EXPECT_EQ(read_at(data_disk, 0, 1 << 20), pattern("imaged-data", 1 << 20));
    EXPECT_EQ(read_at(data_disk, GiB - (1 << 20), 1 << 20), pattern("imaged-data-end", 1 << 20));

    const auto servers = world->demo->must("GET", world->demo->nova("/servers/detail"), "", {200});
    json::value made;
    for (const auto& server : servers.at("servers").as_array())
        if (text(server, "name") == "integ-imaged_2") made = server;
    ASSERT_TRUE(made.is_object()) << result.output;
    const std::string made_id = text(made, "id");
    EXPECT_EQ(text(made, "status"), "ACTIVE");
    // It boots from a new image that holds the original root disk.
    const std::string image = made.at("image").is_object() ? text(made.at("image"), "id") : "";
    ASSERT_FALSE(image.empty()) << "the restored server does not boot from an image";
    EXPECT_FALSE(images.count(image)) << "the restored server boots from an image that was there before";
    EXPECT_TRUE(raw_of_qcow2(image_bytes(image)) == root_disk) << "the image holds the backed-up qcow2";
    EXPECT_TRUE(whole_file(disk_of(made_id)) == root_disk);
    // Its data volume is the restored copy.
    const auto attached =
        world->demo->must("GET", world->demo->nova("/servers/" + made_id + "/os-volume_attachments"), "", {200});
    EXPECT_EQ(ids_of(attached, "volumeAttachments", "volumeId"), std::set<std::string>{shown.begin()->first});
    // Nothing else: the image it boots from, the one volume and no attachment left on the Kestrel VM.
    auto expected_images = images;
    expected_images.insert(image);
    EXPECT_EQ(project_images(), expected_images);
    auto expected_volumes = volumes;
    expected_volumes.insert(shown.begin()->first);
    expect_nothing_left(expected_volumes);

    // As a volume: the boot volume holds the raw disk the qcow2 image held.
    kestrel_test::DeviceHarness volume_devices(root / "volume-devices");
    const fs::path first = volume_devices.add_disk("vdc", "", 1 * GiB);
    const fs::path second = volume_devices.add_disk("vdd", "", 1 * GiB);
    const fs::path as_volume = root / "restore-volume";
    fs::create_directories(as_volume);
    shown.clear();
    const auto volume_run = run_with_devices(
        volume_devices, {{"vdc", 1 * GiB}, {"vdd", 1 * GiB}},
        {"-r", "img1", "--client-archive", archive.string(), "--autonomous", "-e",
         "last:true,new_name:integ-imaged-volume,root_disk_as:volume", "-d", as_volume.string(), "-M",
         (work / "img1.snap").string()},
        &shown, root);
    ASSERT_EQ(volume_run.status, 0) << volume_run.output;
    ASSERT_THAT(shown, SizeIs(2)) << volume_run.output;
    const auto after = world->demo->must("GET", world->demo->nova("/servers/detail"), "", {200});
    std::string volume_server;
    for (const auto& server : after.at("servers").as_array())
        if (text(server, "name") == "integ-imaged-volume") volume_server = text(server, "id");
    ASSERT_FALSE(volume_server.empty()) << volume_run.output;
    const auto boot = world->demo->must("GET", world->demo->nova("/servers/" + volume_server + "/os-volume_attachments"),
                                        "", {200});
    // The module marks the volume it writes the root disk to bootable, and only that one; the
    // stage's compute driver names no devices as libvirt would.
    std::string boot_volume;
    for (const auto& attachment : boot.at("volumeAttachments").as_array()) {
        const std::string id = text(attachment, "volumeId");
        const auto volume = world->demo->must("GET", world->demo->cinder("/volumes/" + id), "", {200});
        if (text(volume.at("volume"), "bootable") == "true") {
            EXPECT_TRUE(boot_volume.empty()) << "two bootable volumes: " << json::serialize(boot);
            boot_volume = id;
        }
    }
    ASSERT_TRUE(shown.count(boot_volume)) << "the boot volume was never written: " << json::serialize(boot) << "\n"
                                          << volume_run.output;
    const fs::path boot_disk = shown.at(boot_volume) == "vdc" ? first : second;
    EXPECT_TRUE(read_at(boot_disk, 0, root_disk.size()) == root_disk) << "the boot volume holds no raw disk";
}

}  // namespace
