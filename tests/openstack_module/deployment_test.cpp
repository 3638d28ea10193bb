// Deployment pieces that need no block devices: the recorded server file,
// the key-pair check, the creation wait and the refusals of hostile archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "openstack_module/flavor_disks.h"
#include "openstack_module/restore_support.h"
#include "openstack_module/restore_volumes.h"

namespace {

using namespace restore_test;
using kestrel::openstack::openstack_key_pair;

class DeploymentTest : public RestoreCloudTest {
protected:
    // Captures the module's log lines; each loop case clears it first, so a `contains` check can
    // only match text logged by that case.
    kestrel_test::LogCapture log;

    /// A seeded bootable, available volume for deploy_vm.
    std::string boot_volume() {
        // Seeds through the fake cloud's control endpoint, which answers with the IDs of what it
        // created, grouped under the same keys as the request.
        const auto seeded = cloud().control(
            "POST", "/_fake/seed", R"({"volumes": [{"size": 1, "name": "boot", "bootable": true, "status": "available"}]})");
        // Only one volume is seeded, so element 0 is its ID; each call adds a new volume, so two
        // deployments in one test never share one.
        return str(seeded.at("volumes").at(0));
    }

    // Fills only the name, flavor "1" and the "default" security group; every other field keeps
    // its default, so each test sets just what it checks.
    server_conf recorded_server(const std::string& name) {
        server_conf s;
        s.name = name;
        s.flavor_id = "1";
        s.security_groups = {"default"};
        return s;
    }

    // Returns an empty object when no server has that name, so a following `.at("status")` throws
    // instead of passing silently.
    json::object server_named(const std::string& name) {
        for (const auto& s : list("servers"))
            if (str(s.at("name")) == name) return s.as_object();
        return {};
    }
};

// Table of key-pair cases checked against the two pairs below; `check_config_keypair` returns
// whether the server's recorded key can be used.
TEST_F(DeploymentTest, KeyPairCheck) {
    auto module = make_module();
    const std::vector<openstack_key_pair> pairs{{"k1", "aa:bb"}, {"k2", "cc:dd"}};
    struct Case {
        std::string name, fingerprint;
        bool usable;
        std::string warning;
    };
    // An empty name needs no pair; a matching name and fingerprint passes; an unknown name fails;
    // and a known name ("k1") given another pair's fingerprint ("cc:dd") fails with a different
    // warning.
    for (const Case& c : std::vector<Case>{
             {"", "", true, ""},
             {"k2", "cc:dd", true, ""},
             {"k3", "cc:dd", false, "Warning: Server could not find the required keypair: k3"},
             {"k1", "cc:dd", false, "Warning: Can not find keypair with name 'k1' and fingerprint 'cc:dd'"},
         }) {
        log.clear();
        server_conf s;
        s.key_name = c.name;
        s.key_fingerprint = c.fingerprint;
        EXPECT_EQ(module->check_config_keypair(s, pairs), c.usable) << c.name;
        // Cases with no expected warning do not check that the log stays silent; they only check
        // the result.
        if (!c.warning.empty()) EXPECT_TRUE(log.contains(c.warning)) << log.dump();
    }
}

TEST_F(DeploymentTest, RecordFiles) {
    auto module = make_module();
    server_conf read;
    // The restore directory holds no "vm.config" yet, so reading fails with 7, the same result
    // every refusal in this file expects, and the log line carries the full function signature.
    EXPECT_EQ(module->fill_server_config(restore_dir_.string(), read), 7);
    EXPECT_TRUE(log.contains("int KsModuleOpenstack::fill_server_config(const std::string&, server_conf&): " +
                             restore_dir_.string() + "/vm.config doesn't exist"))
        << log.dump();
    volume v;
    // Volume records are looked up as "<id>.conf" in the restore directory, here "abc.conf".
    EXPECT_EQ(kestrel::openstack::fill_volume_config(restore_dir_.string(), "abc", v), 7);
    EXPECT_TRUE(log.contains(": " + restore_dir_.string() + "/abc.conf doesn't exist")) << log.dump();

    // Text that starts like a serialization archive but cannot be read makes the reader throw; the
    // exception is caught, logged and turned into 7.
    write_text(restore_dir_ / "vm.config", "22 serialization::archive 19 garbage");
    EXPECT_EQ(module->fill_server_config(restore_dir_.string(), read), 7);
    EXPECT_TRUE(log.contains("): exception:")) << log.dump();

    server_conf written = recorded_server("web");
    written.attached_volumes = {"v1"};
    // Round trip: a record written by `save_config_file` must read back with the same name and
    // attached volumes.
    ASSERT_TRUE(kestrel::save_config_file(restore_dir_ / "vm.config", written));
    ASSERT_EQ(module->fill_server_config(restore_dir_.string(), read), 0);
    EXPECT_EQ(read.name, "web");
    EXPECT_EQ(read.attached_volumes, written.attached_volumes);
}

TEST_F(DeploymentTest, ServerIsCreatedUnderAFreeNameAndWaitedFor) {
    // A server named "db" already exists, so the restored server must take a different, free name.
    cloud().control("POST", "/_fake/seed", R"({"servers": [{"name": "db"}]})");
    auto module = make_module();
    server_conf record = recorded_server("db");
    openstack_server_parameters params;
    params.network_ids = {network_id("private")};
    ASSERT_EQ(module->deploy_vm(boot_volume(), params, record), 0) << log.dump();
    // `rfind(prefix, 0) == 0` is a prefix test: the new name must start with "db_".
    EXPECT_EQ(record.name.rfind("db_", 0), 0U) << record.name;
    EXPECT_TRUE(log.contains("Server with the name: 'db' exists in Openstack ")) << log.dump();
    EXPECT_TRUE(log.contains("Server will be restored with the name: '" + record.name + "'"));
    // `deploy_vm` waits for the new server to reach ACTIVE; the status is also checked in the
    // cloud itself on the next line.
    EXPECT_TRUE(log.contains("Server '" + record.name + "', ID '" + record.id + "' is now ACTIVE")) << log.dump();
    EXPECT_EQ(str(server_named(record.name).at("status")), "ACTIVE");
}

TEST_F(DeploymentTest, ServerInErrorOrStillBuildingFails) {
    auto module = make_module();
    openstack_server_parameters params;
    params.network_ids = {network_id("private")};

    // The fault makes the server created by `POST /servers` stay in ERROR, with "No valid host" as
    // its fault message.
    cloud().fault(R"({"method": "POST", "path": "/servers$", "stuck": "ERROR", "fault_message": "No valid host"})");
    server_conf record = recorded_server("err");
    EXPECT_EQ(module->deploy_vm(boot_volume(), params, record), 7);
    // The server was created before it failed, so its ID is already stored in the record and
    // appears in the error.
    EXPECT_FALSE(record.id.empty());
    EXPECT_TRUE(log.contains("int KsModuleOpenstack::deploy_vm(const std::string&, const openstack_server_parameters&, "
                             "server_conf&): Unable to create server 'err', ID '" +
                             record.id + "'. Openstack API error: \"No valid host\""))
        << log.dump();

    // The ERROR fault is removed first; otherwise it would still match the same path and the BUILD
    // case would never be reached.
    cloud().control("DELETE", "/_fake/fault");
    cloud().fault(R"({"method": "POST", "path": "/servers$", "stuck": "BUILD"})");
    record = recorded_server("slow");
    EXPECT_EQ(module->deploy_vm(boot_volume(), params, record), 7);
    // A server left in BUILD makes the wait give up; the log names the timeout value 300.
    EXPECT_TRUE(log.contains("Unable to create server 'slow', ID '" + record.id + "'. Break by timeout 300"))
        << log.dump();
}

// The archive chooses file names of the restore directory; a name that is a
// path or carries shell characters is refused before anything is made.
TEST_F(DeploymentTest, HostileNamesFromTheArchiveAreRefused) {
    // The first four cases carry a valid volume ID with a device name that is a path, holds shell
    // characters or is ".."; the last has a valid device name but a volume ID that climbs out of
    // the directory.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"aaaa1111-0000-4000-8000-000000000001", "../../../etc/passwd"},
        {"aaaa1111-0000-4000-8000-000000000001", "vdb;touch pwned"},
        {"aaaa1111-0000-4000-8000-000000000001", "$(touch pwned)"},
        {"aaaa1111-0000-4000-8000-000000000001", ".."},
        {"../aaaa1111", "vdb"},
    };
    for (const auto& [id, device] : cases) {
        log.clear();
        // Each case starts from an empty restore directory, so no file left by an earlier case can
        // satisfy this one.
        fs::remove_all(restore_dir_);
        fs::create_directories(restore_dir_);
        server_conf server = recorded_server("web");
        volume v = recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, device);
        ASSERT_TRUE(kestrel::save_config_file(restore_dir_ / (v.id + ".conf"), v));
        // The image "vdb" exists, so only the name check can stop the restore.
        write_text(restore_dir_ / "vdb", "image");
        server.attached_volumes = {id};
        auto module = make_module();
        std::vector<kestrel::openstack::volume_attachment_status> attachments;
        std::string boot;
        EXPECT_EQ(module->restore_volumes(server, restore_dir_.string(), {}, attachments, "", "", boot), 7)
            << id << " " << device;
        EXPECT_TRUE(log.contains("from the archive: it is not a plain")) << log.dump();
        EXPECT_TRUE(attachments.empty());
        EXPECT_EQ(list("volumes").size(), 1U) << "only the Kestrel VM's volume";
        // A shell running one of the injected commands would create "pwned" in the working
        // directory.
        EXPECT_FALSE(fs::exists("pwned"));
    }
}

// Every image is checked before the first volume is made: a missing second
// image, or one whose name the file system cannot take, makes nothing.
TEST_F(DeploymentTest, ImageProblemsFailBeforeAnyVolumeIsMade) {
    // A missing second image, and a 300-character name, which is longer than the usual 255-byte
    // file name limit and fails with "File name too long".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"vdc", "): restored device file '" + restore_dir_.string() + "/vdc' doesn't exist"},
        {std::string(300, 'x'), "): unable to examine restored device file '" + restore_dir_.string() + "/" +
                                    std::string(300, 'x') + "': File name too long"},
    };
    for (const auto& [second_device, error] : cases) {
        log.clear();
        fs::remove_all(restore_dir_);
        fs::create_directories(restore_dir_);
        // The first volume's image "vdb" is written; the second volume's image is never made, so
        // both cases fail only on that second image.
        write_restore_inputs(restore_dir_, recorded_server("web"),
                             {recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, "vdb"),
                              recorded_volume("bbbb2222-0000-4000-8000-000000000002", "1", false, second_device)},
                             {"boot"}, ids("images").at(0));
        server_conf server;
        auto module = make_module();
        ASSERT_EQ(module->fill_server_config(restore_dir_.string(), server), 0);
        // Clears the fake cloud's request log, so the empty check below sees only requests made by
        // `restore_volumes`.
        cloud().control("DELETE", "/_fake/requests");
        std::vector<kestrel::openstack::volume_attachment_status> attachments;
        std::string boot;
        EXPECT_EQ(module->restore_volumes(server, restore_dir_.string(), {}, attachments, "", "", boot), 7);
        EXPECT_TRUE(log.contains(error)) << log.dump();
        EXPECT_TRUE(cloud().requests().empty());
    }
}

// The disks a backup left out follow the record in "vm.config", where a
// reader of the record alone never looks; a line in the server's own text
// (its metadata) is never taken for one.
TEST_F(DeploymentTest, LeftOutDisksFollowTheRecord) {
    const fs::path path = restore_dir_ / "vm.config";
    server_conf s = recorded_server("web");
    // The metadata value contains a newline followed by a line shaped like a left-out entry;
    // reading the record back must not count it.
    s.metadata = {{"note", "\"a\nleft_out forged\""}};
    ASSERT_TRUE(kestrel::save_config_file(path, s));
    EXPECT_EQ(kestrel::openstack::read_left_out_disks(path.string()), std::vector<std::string>{});

    const std::vector<std::string> left_out{"ephemeral disk of 10 GB (flavor 'eph')"};
    // Appends the list to the existing "vm.config"; reading must return exactly that list.
    ASSERT_TRUE(kestrel::openstack::record_left_out_disks("sig", path.string(), left_out));
    EXPECT_EQ(kestrel::openstack::read_left_out_disks(path.string()), left_out);
    auto module = make_module();
    server_conf back;
    // The record must still load after the list is appended, with its metadata unchanged.
    ASSERT_EQ(module->fill_server_config(restore_dir_.string(), back), 0) << log.dump();
    EXPECT_EQ(back.metadata, s.metadata);
}

TEST(RestoreCopyCommand, ImageAndDeviceAreSingleWords) {
    // conv=fsync: the bytes reach the volume before it is detached.
    EXPECT_EQ(kestrel::openstack::restore_copy_command("/r/vdb", "/dev/vdb", 5),
              "dd if='/r/vdb' of='/dev/vdb' bs=5M oflag=direct conv=fsync");
    // Each path is single-quoted, and an embedded quote becomes '\'' (close the quote, escaped
    // quote, reopen), so "a b;$(x)'" stays one word; the third argument becomes the block size in
    // M.
    EXPECT_EQ(kestrel::openstack::restore_copy_command("/r/a b;$(x)'", "/dev/vdc", 100),
              "dd if='/r/a b;$(x)'\\''' of='/dev/vdc' bs=100M oflag=direct conv=fsync");
}

TEST_F(DeploymentTest, ExistingVolumeCountMustMatchTheRecord) {
    auto module = make_module();
    server_conf server = recorded_server("web");
    server.attached_volumes = {"a", "b", "c"};
    // Two existing volumes against three recorded ones; the mismatch is refused before any cloud
    // request.
    std::vector<volume> existing(2);
    std::vector<kestrel::openstack::volume_attachment_status> attachments;
    std::string boot;
    cloud().control("DELETE", "/_fake/requests");
    EXPECT_EQ(module->restore_volumes(server, restore_dir_.string(), existing, attachments, "", "", boot), 7);
    EXPECT_TRUE(log.contains(": Incorrect number of volumes in existing VM: 2, volumes number in backup: 3"));
    EXPECT_TRUE(cloud().requests().empty());
}

/// Servers and volumes of the cloud with their status and volumes.
std::string cloud_objects(const json::object& state) {
    std::string text;
    // One line per server with its ID, status and serialized attachments, then one per volume, so
    // two snapshots compare as plain text.
    for (const auto& s : state.at("servers").as_array())
        text += "server " + str(s.at("id")) + " " + str(s.at("status")) + " " +
                json::serialize(s.at("volumes_attached")) + "\n";
    for (const auto& v : state.at("volumes").as_array())
        text += "volume " + str(v.at("id")) + " " + str(v.at("status")) + "\n";
    return text;
}

// Keep name: whatever stops the restore before it starts, two servers of the
// name without the recorded one among them or an unusable image, leaves the
// servers of the name and their volumes as they were.
TEST_F(DeploymentTest, KeepNameRefusesBeforeTouchingAnything) {
    struct Case {
        const char* what;
        bool second_server;
        bool recorded_is_first;
        std::function<void(const fs::path&)> spoil;  // the second image
        std::string error;
    };
    // The first case differs only in the cloud (two "app" servers, neither with the recorded ID);
    // the others keep one server holding the recorded ID and spoil the second image.
    const std::vector<Case> cases{
        {"two servers of the name, neither recorded", true, false, nullptr,
         ": 2 servers carry the name 'app' and none of them has the recorded ID 'recorded-elsewhere': refusing"},
        {"a missing image", false, true, [](const fs::path& image) { fs::remove(image); }, "/vdc' doesn't exist"},
        {"an image that is a link", false, true,
         [](const fs::path& image) {
             fs::remove(image);
             // A symbolic link to "/dev/zero" must be refused as not a regular file rather than
             // followed.
             fs::create_symlink("/dev/zero", image);
         },
         "/vdc' is not a regular file"},
        {"an image larger than its volume", false, true,
         [](const fs::path& image) { fs::resize_file(image, (std::uintmax_t{2} << 30) + 1); },
         "/vdc' holds 2147483649 bytes, more than volume 'bbbb2222-0000-4000-8000-000000000002' of 2 GB takes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cloud is reset for each case, so every case sees only the "app" servers it seeds.
        cloud().reset();
        cloud().config(R"({"transition_polls": 0})");
        log.clear();
        fs::remove_all(restore_dir_);
        fs::create_directories(restore_dir_);
        const std::string app = R"({"name": "app", "volumes": [{"size": 1, "bootable": true}, {"size": 2}]})";
        const auto seeded = cloud().control(
            "POST", "/_fake/seed", R"({"servers": [)" + app + (c.second_server ? "," + app : "") + "]}");
        server_conf server = recorded_server("app");
        // The recorded ID is either the first seeded server's ID or an ID no server has.
        server.id = c.recorded_is_first ? str(seeded.at("servers").at(0)) : "recorded-elsewhere";
        write_restore_inputs(restore_dir_, server,
                             {recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, "vdb"),
                              recorded_volume("bbbb2222-0000-4000-8000-000000000002", "2", false, "vdc")},
                             {"boot", "data"}, ids("images").at(0));
        if (c.spoil) c.spoil(restore_dir_ / "vdc");
        // Snapshot taken after seeding; the refused deployment must leave the cloud text
        // identical.
        const std::string before = cloud_objects(state());
        cloud().control("DELETE", "/_fake/requests");

        auto module = make_module({{"keep_original_vm_name", "true"}});
        // `deployment(false)` must return false in every case.
        EXPECT_FALSE(module->deployment(false));
        EXPECT_TRUE(log.contains(c.error)) << log.dump();
        EXPECT_EQ(cloud_objects(state()), before);
        for (const auto& r : cloud().requests())  // reads and logins only
            EXPECT_TRUE(str(r.at("method")) == "GET" || str(r.at("path")).ends_with("/auth/tokens"))
                << json::serialize(r);
    }
}

// The clean-up of a restore that stops early deletes the volumes it made and
// only detaches those it took over from the replaced server.
TEST_F(DeploymentTest, CleanUpNeverDeletesATakenOverVolume) {
    // Runs once during the copies and once after them; the outcome must be the same in both
    // stages.
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "after the copies" : "during the copies");
        const auto seeded = cloud().control("POST", "/_fake/seed",
                                            R"({"volumes": [{"size": 1, "name": "made", "status": "available"},
                                                            {"size": 1, "name": "taken", "status": "available"}]})");
        const std::string made = str(seeded.at("volumes").at(0)), taken = str(seeded.at("volumes").at(1));
        auto module = make_module({{"remove_volumes_at_restore_failure", "yes"}});
        (void)module->read_restore_parameters();
        module->restore_made.stage =
            written ? KsModuleOpenstack::restore_stage::written : KsModuleOpenstack::restore_stage::volumes;
        module->restore_made.volumes = {{made, false}, {taken, false}};
        // Both volumes are listed as made by the restore, but "taken" is also marked as taken
        // over, which must protect it from deletion.
        module->restore_made.taken_over = {taken};
        module->clean_up_restore();
        std::map<std::string, std::string> status;
        for (const auto& v : list("volumes")) status[str(v.at("id"))] = str(v.at("status"));
        // The volume the restore made is deleted, while the taken-over one is left available.
        EXPECT_EQ(status[made], "deleting");
        EXPECT_EQ(status[taken], "available");
    }
}

}  // namespace
