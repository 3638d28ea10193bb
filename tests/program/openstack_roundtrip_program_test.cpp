// Round trip through the real program: a server with two volumes of known
// bytes is backed up, deleted and restored from the archive with its
// snapshot file. The volumes are loop devices inside a private mount
// namespace (device harness); the ksfd stand-in packs and unpacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestrel_test::OpenstackBackupProgram;
using ::testing::HasSubstr;

std::string str(const json::value& v) { return std::string(v.as_string()); }

std::string read_bytes(const fs::path& path, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

class OpenstackRoundTrip : public OpenstackBackupProgram {
protected:
    /// A copy of the state's list of `kind`.
    static json::array list(const char* kind) { return state().at(kind).as_array(); }
};

TEST_F(OpenstackRoundTrip, BackupDeleteRestore) {
    const std::string group = str(list("server_groups").at(0).at("id"));
    const auto seeded = cloud_->control(
        "POST", "/_fake/seed",
        R"({"servers": [{"name": "web", "status": "SHUTOFF", "flavor": "2", "key_name": "default-key", "security_groups": ["default"],
                         "metadata": {"role": "web"}, "networks": [{"name": "public"}], "server_group": ")" +
            group + R"(", "volumes": [{"size": 1, "bootable": true}, {"size": 2}]}]})");
    const std::string server = str(seeded.at("servers").at(0));
    // The copies of volume 0 (boot) and 1 are attached at backup as vdb and vdc.
    std::vector<std::string> bytes;
    std::map<std::string, fs::path> disks;
    for (int i = 0; i < 2; ++i) {
        const std::string name = std::string("vd") + char('b' + i);
        bytes.push_back(kestrel_test::volume_bytes(i, 200 * 1024 + 4096 * i));
        disks[name] = devices_->add_disk(name, "", bytes.back());
    }
    const fs::path work = root_ / "work";
    // A full backup with archiving: the server is deleted after it.
    const auto backup_run = backup({"-1", "-a", "-b", server, "--autonomous", "-d", work.string(), "-n", "full1"});
    ASSERT_EQ(backup_run.status, 0) << backup_run.output;
    const std::string base = work.string() + "/full1";
    ASSERT_TRUE(fs::exists(base + ".ksfd")) << backup_run.output;

    for (const auto& s : list("servers")) ASSERT_NE(str(s.at("id")), server);
    // The disks are blanked so that only the restore can refill them.
    for (const auto& [name, path] : disks) {
        const std::string zeros(fs::file_size(path) + 8192, '\0');
        std::ofstream(path, std::ios::binary | std::ios::trunc) << zeros;
    }

    // At restore the kernel names the disks in the other order: an image
    // written to the name the backup recorded lands on the wrong volume.
    disk_names_ = {{"vdb", "vdc"}, {"vdc", "vdb"}};
    const fs::path restore_work = root_ / "restore";
    fs::create_directories(restore_work);
    const auto restore = backup({"-r", "full1", "--client-archive", base + ".ksfd", "--autonomous", "-e", "last:true",
                                 "-d", restore_work.string(), "-M", base + ".snap"});
    ASSERT_EQ(restore.status, 0) << restore.output;

    json::object made;
    for (const auto& s : list("servers"))
        if (str(s.at("name")) == "web" && str(s.at("id")) != server) made = s.as_object();
    ASSERT_FALSE(made.empty()) << restore.output;
    // The new server's volumes, boot volume first, hold the original bytes.
    const json::array& volumes = made.at("volumes_attached").as_array();
    ASSERT_EQ(volumes.size(), 2U);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        ASSERT_TRUE(volume_disks_.count(str(volumes[i]))) << "volume " << i << " was never on a disk";
        const fs::path& disk = disks.at(volume_disks_.at(str(volumes[i])));
        EXPECT_TRUE(read_bytes(disk, bytes[i].size()) == bytes[i]) << "volume " << i << " differs";
    }
    EXPECT_EQ(str(made.at("status")), "ACTIVE");
    EXPECT_EQ(str(made.at("flavor")), "2");
    EXPECT_EQ(str(made.at("key_name")), "default-key");
    // The task's mark served the clean-up only: the server has its own metadata.
    EXPECT_EQ(json::serialize(made.at("metadata")), R"({"role":"web"})");
    for (const auto& v : list("volumes"))
        for (const auto& mine : volumes)
            if (v.at("id") == mine) {
                EXPECT_FALSE(v.at("metadata").as_object().contains("kestrel_task")) << "volume " << str(mine);
            }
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

// A server booted from an image, with one data volume, backed up and restored
// under a new name with its root disk as an image and as a boot volume: the
// root disk's and the data volume's bytes come back, and no temporary image,
// volume, snapshot or attachment of either task stays.
TEST_F(OpenstackRoundTrip, ImageBootedServerRootDiskComesBack) {
    write_module_conf("image_url " + cloud_->http_base() + "/image\n");
    // The seeded image is qcow2 but the disk written here is raw: the image
    // of the server must say so.
    cloud_->control("POST", "/_fake/config", R"({"snapshot_image_format": "raw"})");
    const std::string root_bytes = kestrel_test::volume_bytes(7, 3 * 65536 + 123);
    std::ofstream(root_ / "root_disk", std::ios::binary) << root_bytes;
    const std::string image = str(list("images").at(0).at("id"));
    const auto seeded = cloud_->control(
        "POST", "/_fake/seed",
        json::serialize(json::object{{"servers", json::array{json::object{{"name", "img"},
                                                                             {"status", "SHUTOFF"},
                                                                             {"image", image},
                                                                             {"root_disk_file", (root_ / "root_disk").string()},
                                                                             {"volumes", json::array{json::object{{"size", 1}}}}}}}}));
    const std::string server = str(seeded.at("servers").at(0));
    const std::string data = kestrel_test::volume_bytes(0, 256 * 1024);
    const fs::path data_disk = devices_->add_disk("vdb", "", data);
    const auto backup_run = backup({"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", "full1"});
    ASSERT_EQ(backup_run.status, 0) << backup_run.output;
    const std::string base = (root_ / "work/full1").string();
    // The disk a boot volume is written through.
    const fs::path boot_disk = devices_->add_disk("vdc", "", std::string(512 * 1024, '\0'));

    const auto marked_images = [] {
        std::vector<std::string> found;
        for (const auto& i : list("images"))
            if (i.at("properties").as_object().contains("kestrel_task")) found.push_back(str(i.at("id")));
        return found;
    };
    const struct {
        const char* root_disk_as;
        std::size_t volumes;  // of the new server
    } cases[] = {{"image", 1}, {"volume", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root_disk_as);
        const std::string name = std::string("copy-") + c.root_disk_as;
        // Blanked, so that only the restore can refill them.
        for (const auto& disk : {data_disk, boot_disk}) {
            const std::string zeros(fs::file_size(disk), '\0');
            std::ofstream(disk, std::ios::binary | std::ios::trunc) << zeros;
        }
        const auto before = objects();
        const fs::path work = root_ / ("restore-" + std::string(c.root_disk_as));
        fs::create_directories(work);
        const auto run = backup({"-r", "full1", "--client-archive", base + ".ksfd", "--autonomous", "-e",
                                 "last:true,new_name:" + name + ",root_disk_as:" + c.root_disk_as, "-d",
                                 work.string(), "-M", base + ".snap"});
        ASSERT_EQ(run.status, 0) << run.output;

        json::object made;
        for (const auto& s : list("servers"))
            if (str(s.at("name")) == name) made = s.as_object();
        ASSERT_FALSE(made.empty()) << run.output;
        EXPECT_EQ(str(made.at("status")), "ACTIVE");
        const json::array& volumes = made.at("volumes_attached").as_array();
        ASSERT_EQ(volumes.size(), c.volumes) << run.output;
        std::string boot_volume;
        for (const auto& v : list("volumes"))
            for (const auto& mine : volumes)
                if (v.at("id") == mine && str(v.at("bootable")) == "true") boot_volume = str(mine);
        if (c.volumes == 1) {
            const std::string booted = str(made.at("image"));
            ASSERT_FALSE(booted.empty()) << "the server does not boot from an image";
            for (const auto& i : list("images"))
                if (str(i.at("id")) == booted)
                    EXPECT_TRUE(file_bytes(str(i.at("data_file"))) == root_bytes) << "the image's bytes differ";
        } else {
            EXPECT_EQ(str(made.at("image")), "");
            ASSERT_FALSE(boot_volume.empty()) << run.output;
            ASSERT_TRUE(volume_disks_.count(boot_volume)) << run.output;
            EXPECT_TRUE(read_bytes(devices_->work_dir() / (volume_disks_.at(boot_volume) + ".img"),
                                   root_bytes.size()) == root_bytes)
                << "the boot volume's bytes differ";
        }
        for (const auto& v : volumes) {
            if (str(v) == boot_volume) continue;
            ASSERT_TRUE(volume_disks_.count(str(v))) << "the data volume was never on a disk";
            EXPECT_TRUE(read_bytes(devices_->work_dir() / (volume_disks_.at(str(v)) + ".img"), data.size()) == data)
                << "the data volume's bytes differ";
        }

        // No image carries the mark: no temporary one is left, and the one
        // the restored server boots from is the user's, as are its volumes.
        EXPECT_EQ(marked_images(), std::vector<std::string>{}) << run.output;
        for (const auto& v : list("volumes"))
            for (const auto& mine : volumes)
                if (v.at("id") == mine) {
                    EXPECT_FALSE(v.at("metadata").as_object().contains("kestrel_task")) << "volume " << str(mine);
                }
        // Besides the new server's volumes and their attachments to it, the
        // restore leaves nothing.
        auto left = objects();
        for (const auto& x : before) left.erase(x);
        for (const auto& v : volumes) {
            left.erase("volume " + str(v));
            left.erase("attachment " + str(made.at("id")) + " " + str(v));
        }
        EXPECT_EQ(left, std::set<std::string>{}) << run.output;
    }
}

// Nova's libvirt driver writes the image of a raw root disk as qcow2: a
// restore as a volume writes the disk (raw) it holds, a restore as an image
// gives the image service the same qcow2 bytes.
TEST_F(OpenstackRoundTrip, QcowRootDiskComesBackAsTheDiskItHolds) {
    cloud_->control("POST", "/_fake/config", R"({"snapshot_image_format": "qcow2"})");
    const std::string root_bytes = kestrel_test::volume_bytes(7, 3 * 65536 + 512);
    std::ofstream(root_ / "root_disk", std::ios::binary) << root_bytes;
    const std::string image = str(list("images").at(0).at("id"));
    const auto seeded = cloud_->control(
        "POST", "/_fake/seed",
        json::serialize(json::object{{"servers", json::array{json::object{{"name", "img"},
                                                                             {"status", "SHUTOFF"},
                                                                             {"image", image},
                                                                             {"root_disk_file", (root_ / "root_disk").string()}}}}}));
    const std::string server = str(seeded.at("servers").at(0));
    const auto backup_run = backup({"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", "full1"});
    ASSERT_EQ(backup_run.status, 0) << backup_run.output;
    const std::string base = (root_ / "work/full1").string();
    const std::string archived = kestrel_test::archive_entries(base + ".ksfd").at("root_disk.img");
    ASSERT_EQ(archived.substr(0, 4), "QFI\xfb") << "the backup holds no qcow2 image";
    (void)devices_->add_disk("vdb", "", std::string(512 * 1024, '\0'));

    for (const std::string as : {"volume", "image"}) {
        SCOPED_TRACE(as);
        const fs::path work = root_ / ("restore-" + as);
        fs::create_directories(work);
        const auto run = backup({"-r", "full1", "--client-archive", base + ".ksfd", "--autonomous", "-e",
                                 "last:true,new_name:copy-" + as + ",root_disk_as:" + as, "-d", work.string(), "-M",
                                 base + ".snap"});
        ASSERT_EQ(run.status, 0) << run.output;
        json::object made;
        for (const auto& s : list("servers"))
            if (str(s.at("name")) == "copy-" + as) made = s.as_object();
        ASSERT_FALSE(made.empty()) << run.output;
        if (as == "volume") {
            const json::array& volumes = made.at("volumes_attached").as_array();
            ASSERT_EQ(volumes.size(), 1U) << run.output;
            ASSERT_TRUE(volume_disks_.count(str(volumes[0]))) << run.output;
            const std::string disk = file_bytes(devices_->work_dir() / (volume_disks_.at(str(volumes[0])) + ".img"));
            EXPECT_TRUE(disk.substr(0, root_bytes.size()) == root_bytes) << "the boot volume holds no raw disk";
            continue;
        }
        const std::string booted = str(made.at("image"));
        bool found = false;
        for (const auto& i : list("images")) {
            if (str(i.at("id")) != booted) continue;
            found = true;
            EXPECT_EQ(str(i.at("disk_format")), "qcow2");
            EXPECT_TRUE(file_bytes(str(i.at("data_file"))) == archived) << "the image's bytes differ";
        }
        EXPECT_TRUE(found) << run.output;
    }
}

// An in-place restore after the data volumes were detached and attached
// again in another order: each volume gets its own data back, although both
// have one size, and the server boots from the volume recorded at its root
// device, although a data volume (made from an image) is bootable too.
TEST_F(OpenstackRoundTrip, InPlaceRestorePairsVolumesById) {
    const auto seeded = cloud_->control(
        "POST", "/_fake/seed",
        R"({"servers": [{"name": "web", "status": "SHUTOFF",
                         "volumes": [{"size": 1, "bootable": true}, {"size": 1, "bootable": true}, {"size": 1}]}]})");
    const std::string server = str(seeded.at("servers").at(0));
    std::vector<std::string> volumes;
    for (const auto& s : list("servers"))
        if (str(s.at("id")) == server)
            for (const auto& v : s.at("volumes_attached").as_array()) volumes.push_back(str(v));
    ASSERT_EQ(volumes.size(), 3U);
    // The copy of volume i is attached at backup as disk vd(b+i).
    std::map<std::string, std::string> bytes;  // volume id -> its data
    std::vector<fs::path> disks;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        bytes[volumes[i]] = kestrel_test::volume_bytes(static_cast<int>(i), 128 * 1024);
        disks.push_back(devices_->add_disk(std::string("vd") + char('b' + i), "", bytes[volumes[i]]));
    }
    const fs::path work = root_ / "work";
    const auto backup_run = backup({"-1", "-b", server, "--autonomous", "-d", work.string(), "-n", "full1"});
    ASSERT_EQ(backup_run.status, 0) << backup_run.output;
    const std::string base = work.string() + "/full1";

    cloud_->control("POST", "/_fake/reattach",
                    json::serialize(json::object{{"server", server}, {"volumes", json::array{volumes[2], volumes[1]}}}));
    for (const auto& disk : disks) {
        const std::string zeros(fs::file_size(disk), '\0');
        std::ofstream(disk, std::ios::binary | std::ios::trunc) << zeros;
    }
    volume_disks_.clear();
    const fs::path restore_work = root_ / "restore";
    fs::create_directories(restore_work);
    const auto restore = backup({"-r", "full1", "--client-archive", base + ".ksfd", "--autonomous", "-e",
                                 "last:true,keep_original_vm_name:true", "-d", restore_work.string(), "-M",
                                 base + ".snap"});
    ASSERT_EQ(restore.status, 0) << restore.output;

    json::object made;
    for (const auto& s : list("servers")) {
        EXPECT_NE(str(s.at("id")), server) << "the original server is replaced";
        if (str(s.at("name")) == "web") made = s.as_object();
    }
    ASSERT_FALSE(made.empty()) << restore.output;
    std::vector<std::string> now;
    for (const auto& v : made.at("volumes_attached").as_array()) now.push_back(str(v));
    ASSERT_EQ(now.size(), 3U) << restore.output;
    EXPECT_EQ(now[0], volumes[0]) << "the server boots from another volume";
    EXPECT_EQ(std::set<std::string>(now.begin(), now.end()), std::set<std::string>(volumes.begin(), volumes.end()))
        << "the volumes are taken over";
    for (const auto& id : volumes) {
        ASSERT_TRUE(volume_disks_.count(id)) << "volume " << id << " was never written\n" << restore.output;
        EXPECT_TRUE(read_bytes(devices_->work_dir() / (volume_disks_.at(id) + ".img"), bytes[id].size()) == bytes[id])
            << "volume " << id << " holds other data";
    }
}

// An in-place restore while a second server carries the recorded name (names
// are not unique): the recorded server is replaced and the new one takes the
// name exactly, not "web_2"; the namesake is left alone.
TEST_F(OpenstackRoundTrip, InPlaceRestoreKeepsTheNameBesideANamesake) {
    const auto seeded = cloud_->control(
        "POST", "/_fake/seed",
        R"({"servers": [{"name": "web", "status": "SHUTOFF", "volumes": [{"size": 1, "bootable": true}]}]})");
    const std::string server = str(seeded.at("servers").at(0));
    devices_->add_disk("vdb", "", kestrel_test::volume_bytes(0, 64 * 1024));
    const fs::path work = root_ / "work";
    const auto backup_run = backup({"-1", "-b", server, "--autonomous", "-d", work.string(), "-n", "full1"});
    ASSERT_EQ(backup_run.status, 0) << backup_run.output;
    const std::string base = work.string() + "/full1";
    const std::string namesake =
        str(cloud_->control("POST", "/_fake/seed", R"({"servers": [{"name": "web"}]})").at("servers").at(0));

    const fs::path restore_work = root_ / "restore";
    fs::create_directories(restore_work);
    const auto restore = backup({"-r", "full1", "--client-archive", base + ".ksfd", "--autonomous", "-e",
                                 "last:true,keep_original_vm_name:true", "-d", restore_work.string(), "-M",
                                 base + ".snap"});
    ASSERT_EQ(restore.status, 0) << restore.output;
    std::set<std::string> named_web;  // ids
    for (const auto& s : list("servers")) {
        EXPECT_NE(str(s.at("id")), server) << "the recorded server is replaced";
        EXPECT_FALSE(str(s.at("name")).starts_with("web_")) << str(s.at("name")) << "\n" << restore.output;
        if (str(s.at("name")) == "web") named_web.insert(str(s.at("id")));
    }
    EXPECT_EQ(named_web.size(), 2U) << restore.output;
    EXPECT_TRUE(named_web.count(namesake)) << "the namesake is left alone";
}

}  // namespace
