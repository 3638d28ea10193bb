// Restore of a server that booted from an image, through the real program:
// the archive of a backup gets the root disk's record and bytes
// ("root_disk.conf", "root_disk.img"), and the restore brings the root disk
// back as an image the new server boots from, or as its boot volume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_backup_fixture.h"
#include "records/config_archive.h"
#include "records/root_disk_image.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestrel_test::OpenstackBackupProgram;
using ::testing::HasSubstr;

// Throws through boost::json when the field is absent or not a string, so a missing field fails
// the test instead of reading as empty.
std::string str(const json::value& v) { return std::string(v.as_string()); }

// Reads the whole file in binary; a file that cannot be opened gives an empty string, which then
// fails the byte comparisons below.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// Each test starts from a backup named full1 of one seeded server, with the data disk vdb zeroed,
// and restores from its archive and snapshot file.
class OpenstackRootDiskRestore : public OpenstackBackupProgram {
protected:
    void SetUp() override {
        OpenstackBackupProgram::SetUp();
        // The base fixture may skip the test, and then nothing can be seeded or backed up.
        if (IsSkipped()) return;
        // The server's id stays in server_, so later tests can tell the original from its
        // replacement.
        server_ = seed_server("SHUTOFF", 1);
        // The archive lands at work/full1.ksfd and the snapshot file at work/full1.snap; restore()
        // reads both through base_.
        const auto run = backup({"-1", "-b", server_, "--autonomous", "-d", (root_ / "work").string(), "-n", "full1"});
        ASSERT_EQ(run.status, 0) << run.output;
        base_ = (root_ / "work/full1").string();
        // Blanked, so that only the restore can refill it.
        std::ofstream(disk("vdb"), std::ios::binary | std::ios::trunc) << std::string(bytes_.at("vdb").size(), '\0');
        // Smaller than the data volume's disk: the root disk is written first.
        root_bytes_ = kestrel_test::volume_bytes(7, 200 * 1024 + 123);
    }

    /// Adds the root disk's record (of `data` in `format`, with its sha512)
    /// and `archived` (by default `data`; none when `with_data` is false) to
    /// the archive.
    void add_root_disk(bool with_data = true, const std::string& format = "raw", std::string data = {},
                       const std::optional<std::string>& archived = {}) {
        // An empty data means root_bytes_, so a test cannot record an empty root disk.
        if (data.empty()) data = root_bytes_;
        root_disk_image record;
        record.image_id = "4d9f0a4e-0000-4000-8000-000000000001";
        record.disk_format = format;
        record.container_format = "bare";
        record.min_disk = 1;
        record.min_ram = 64;
        // Size and hash describe the recorded data, not what is archived, so passing a different
        // `archived` makes the record and the bytes disagree.
        record.size = data.size();
        record.os_hash_algo = "sha512";
        record.os_hash_value = sha512_of(data);
        // The "name" property differs from the image's expected name, so a restored image named
        // "copy" shows the name comes from the new server, not from the properties.
        record.properties = {{"os_distro", "cirros"}, {"hw_disk_bus", "virtio"}, {"name", "not the image's name"}};
        const fs::path conf = root_ / "root_disk.conf";
        ASSERT_TRUE(kestrel::save_config_file(conf, record));
        // The entries already in the archive are kept, and only the root disk's entries are added,
        // replaced or removed before the file is rewritten.
        auto entries = kestrel_test::archive_entries(base_ + ".ksfd");
        entries["root_disk.conf"] = file_bytes(conf);
        if (with_data) entries["root_disk.img"] = archived.value_or(data);
        else entries.erase("root_disk.img");
        // The archive is rewritten whole: a header line, then for each entry "ENTRY <size>
        // <name>", a newline, its bytes and a newline, then END.
        std::ofstream out(base_ + ".ksfd", std::ios::binary | std::ios::trunc);
        out << "KSFD-STANDIN-ARCHIVE 1\n";
        for (const auto& [name, data] : entries) out << "ENTRY " << data.size() << " " << name << "\n" << data << "\n";
        out << "END\n";
    }

    // Every call overwrites the same file root_/hashed; the first 128 characters of sha512sum's
    // output are the hex digest, before the file name.
    std::string sha512_of(const std::string& data) const {
        const fs::path file = root_ / "hashed";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
        return run_text("sha512sum " + file.string()).substr(0, 128);
    }
    // Reads the command's whole output until fread returns 0; a non-zero exit fails the test but
    // still returns what was read, and a pipe that cannot be opened returns an empty string
    // without failing.
    static std::string run_text(const std::string& command) {
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return out;
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
        EXPECT_EQ(::pclose(pipe), 0) << command;
        return out;
    }
    /// A qcow2 image of 1 MiB made with `options` ("-o ..." or "-b ...").
    std::string qcow2_image(const std::string& options) const {
        // Both calls use one path, so each returns its bytes before the next call overwrites the
        // file.
        const fs::path file = root_ / "made.qcow2";
        // With the old file gone, a failed qemu-img create gives empty bytes rather than the
        // previous image.
        fs::remove(file);
        (void)run_text("qemu-img create -q -f qcow2 " + options + " " + file.string() + " 1M");
        return file_bytes(file);
    }

    // Each restore gets its own work directory restore1, restore2 and so on; `params` starts with
    // a comma, e.g. ",root_disk_as:volume" gives "-e last:true,new_name:copy,root_disk_as:volume".
    kestrel_test::CommandResult restore(const std::string& params, const std::string& naming = "new_name:copy") {
        const fs::path work = root_ / ("restore" + std::to_string(++restores_));
        fs::create_directories(work);
        return backup({"-r", "full1", "--client-archive", base_ + ".ksfd", "--autonomous", "-e",
                       "last:true," + naming + params, "-d", work.string(), "-M", base_ + ".snap"});
    }

    // The file behind a device name in the device harness's work directory.
    fs::path disk(const std::string& name) const { return devices_->work_dir() / (name + ".img"); }

    // Returns the first server of that name from a fresh state, or an empty object, which the
    // tests read as "no such server".
    static json::object server_named(const std::string& name) {
        const auto current = state();
        for (const auto& s : current.at("servers").as_array())
            if (str(s.at("name")) == name) return s.as_object();
        return {};
    }
    // Taken before and after a restore, so equal sets mean no image was left behind.
    static std::set<std::string> image_ids() {
        std::set<std::string> ids;
        const auto current = state();
        for (const auto& i : current.at("images").as_array()) ids.insert(str(i.at("id")));
        return ids;
    }

    std::string server_;
    std::string base_;
    std::string root_bytes_;
    // Counts the restores to name their work directories.
    int restores_ = 0;
};

TEST_F(OpenstackRootDiskRestore, AsImageTheServerBootsFromTheUploadedBytes) {
    add_root_disk();
    const auto before = image_ids();
    const auto run = restore("");
    ASSERT_EQ(run.status, 0) << run.output;

    const json::object made = server_named("copy");
    ASSERT_FALSE(made.empty()) << run.output;
    EXPECT_EQ(str(made.at("status")), "ACTIVE");
    const std::string image = str(made.at("image"));
    ASSERT_FALSE(image.empty()) << "the server does not boot from an image";
    // The image the server boots from must be one the restore made, not one that existed before.
    EXPECT_FALSE(before.count(image));
    const auto current = state();
    for (const auto& i : current.at("images").as_array()) {
        if (str(i.at("id")) != image) continue;
        EXPECT_EQ(str(i.at("status")), "active");
        EXPECT_EQ(str(i.at("disk_format")), "raw");
        EXPECT_EQ(i.at("min_ram").to_number<int>(), 64);
        EXPECT_EQ(str(i.at("name")), "copy");
        EXPECT_EQ(str(i.at("properties").at("os_distro")), "cirros");
        // The image's data_file is where the cloud keeps the uploaded bytes; they must equal the
        // recorded root disk exactly.
        EXPECT_TRUE(file_bytes(str(i.at("data_file"))) == root_bytes_) << "the image's bytes differ";
    }
    // The data volume comes with the server and holds the original bytes.
    const json::array& volumes = made.at("volumes_attached").as_array();
    ASSERT_EQ(volumes.size(), 1U);
    ASSERT_TRUE(volume_disks_.count(str(volumes[0]))) << run.output;
    const std::string& data = bytes_.at("vdb");
    // Only a prefix is compared, because the disk can be larger than the bytes written to it.
    EXPECT_TRUE(file_bytes(disk(volume_disks_.at(str(volumes[0])))).substr(0, data.size()) == data);
    for (const auto& a : current.at("attachments").as_array())
        if (a.at("kestrel_vm").as_bool()) EXPECT_EQ(str(a.at("device")), "/dev/vda") << "a temporary attachment";
}

TEST_F(OpenstackRootDiskRestore, AsVolumeTheBootVolumeGetsTheBytes) {
    add_root_disk();
    // A 512 KiB disk, big enough for the 204923 root bytes, through which the boot volume is
    // written.
    devices_->add_disk("vdc", "", std::string(512 * 1024, '\0'));
    const auto before = image_ids();
    const auto run = restore(",root_disk_as:volume");
    ASSERT_EQ(run.status, 0) << run.output;

    const json::object made = server_named("copy");
    ASSERT_FALSE(made.empty()) << run.output;
    EXPECT_EQ(str(made.at("image")), "");
    // Restoring as a volume must not leave an image, temporary or final.
    EXPECT_EQ(image_ids(), before) << "an image was made";
    const json::array& volumes = made.at("volumes_attached").as_array();
    // Two volumes: the new boot volume and the data volume.
    ASSERT_EQ(volumes.size(), 2U);
    std::string boot;
    const auto current = state();
    for (const auto& v : current.at("volumes").as_array())
        if ((v.at("id") == volumes[0] || v.at("id") == volumes[1]) && str(v.at("name")) == "copy") {
            boot = str(v.at("id"));
            EXPECT_EQ(str(v.at("bootable")), "true");
        }
    ASSERT_FALSE(boot.empty()) << run.output;
    ASSERT_TRUE(volume_disks_.count(boot)) << run.output;
    EXPECT_TRUE(file_bytes(disk(volume_disks_.at(boot))).substr(0, root_bytes_.size()) == root_bytes_);
}

// Keeping the name: the replacement boots from the backed-up root disk, takes
// over the original's data volume with the backed-up bytes, and is the only
// server of that name left.
TEST_F(OpenstackRootDiskRestore, InPlaceRestoreReplacesTheOriginalWithItsDisks) {
    // The data volume's id is read once; both cases must hand this same volume over to the
    // replacement.
    const json::object web = server_named("web");
    const json::array& volumes = web.at("volumes_attached").as_array();
    ASSERT_EQ(volumes.size(), 1U);
    const std::string data_volume = str(volumes[0]);
    // The second case restores over the server the first case made, so "web" and its id are read
    // again in each pass.
    for (const bool as_volume : {false, true}) {
        SCOPED_TRACE(as_volume ? "as volume" : "as image");
        add_root_disk();
        if (as_volume) devices_->add_disk("vdc", "", std::string(512 * 1024, '\0'));
        const std::string original = str(server_named("web").at("id"));
        // The stand-in devices are files by name: a disk name the cloud gives
        // again is the same file, so its bytes are kept before the next volume.
        std::map<std::string, std::string> written;
        // The hook saves a disk's bytes at each attachment, keyed by disk name, before a later
        // volume can reuse that file.
        on_attached_ = [&](const json::value&, const std::string&, const std::string& name) {
            written[name] = file_bytes(disk(name));
        };
        const auto run = restore(as_volume ? ",root_disk_as:volume" : "", "keep_original_vm_name:true");
        // Cleared before the assertions, so an early return cannot leave the hook holding
        // `written` after it goes out of scope.
        on_attached_ = nullptr;
        ASSERT_EQ(run.status, 0) << run.output;

        int named = 0;
        const auto current = state();
        // Exactly one "web" must remain: the original is gone and no second copy exists.
        for (const auto& s : current.at("servers").as_array()) named += str(s.at("name")) == "web";
        EXPECT_EQ(named, 1) << run.output;
        const json::object made = server_named("web");
        ASSERT_FALSE(made.empty()) << run.output;
        EXPECT_NE(str(made.at("id")), original) << "the original was not replaced";
        std::set<std::string> attached;
        for (const auto& v : made.at("volumes_attached").as_array()) attached.insert(str(v));
        EXPECT_TRUE(attached.count(data_volume)) << "the original's data volume was not taken over\n" << run.output;
        const std::string& data = bytes_.at("vdb");
        ASSERT_TRUE(volume_disks_.count(data_volume)) << run.output;
        const fs::path data_disk = disk(volume_disks_.at(data_volume));
        EXPECT_TRUE(file_bytes(data_disk).substr(0, data.size()) == data) << "the data volume's bytes differ";
        std::string root;
        if (as_volume) {
            EXPECT_EQ(str(made.at("image")), "");
            for (const auto& v : current.at("volumes").as_array())
                if (attached.count(str(v.at("id"))) && str(v.at("bootable")) == "true") root = str(v.at("id"));
            ASSERT_TRUE(volume_disks_.count(root)) << run.output;
            const std::string& name = volume_disks_.at(root);
            // When the boot volume and the data volume got the same disk name, the file now holds
            // the data volume's bytes, so the bytes the hook saved for the boot volume are used.
            const std::string bytes = name == volume_disks_.at(data_volume) ? written[name] : file_bytes(disk(name));
            EXPECT_TRUE(bytes.substr(0, root_bytes_.size()) == root_bytes_) << "the boot volume's bytes differ";
        } else {
            for (const auto& i : current.at("images").as_array())
                if (str(i.at("id")) == str(made.at("image"))) root = str(i.at("data_file"));
            ASSERT_FALSE(root.empty()) << run.output;
            EXPECT_TRUE(file_bytes(root) == root_bytes_) << "the image's bytes differ";
        }
        // Blanked again for the next case.
        std::ofstream(data_disk, std::ios::binary | std::ios::trunc) << std::string(data.size(), '\0');
    }
}

// Each failure ends the restore with its message, and no image or server of
// it stays.
TEST_F(OpenstackRootDiskRestore, FailuresLeaveNoImageAndNoServer) {
    struct Case {
        const char* name;
        // With an empty fault, add_root_disk is told to leave root_disk.img out of the archive.
        std::string fault;  // empty: the archive lacks root_disk.img
        std::string message;
    };
    const std::vector<Case> cases{
        {"upload refused", R"({"method": "PUT", "path": "/file$", "status": 500})", "upload"},
        {"image killed", R"({"method": "PUT", "path": "/file$", "final": "killed"})",
         "has unexpected status: killed"},
        {"no data file", "", "the root disk's data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_root_disk(!c.fault.empty());
        // The fault makes the image service fail the upload at the matching request.
        if (!c.fault.empty()) cloud_->fault(c.fault);
        const auto images = image_ids();
        const auto run = restore("");
        // Every failure case must end with exit status 7.
        EXPECT_EQ(run.status, 7) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.message));
        EXPECT_EQ(image_ids(), images) << run.output;
        // No server named "copy" stays after the failure.
        EXPECT_TRUE(server_named("copy").empty()) << run.output;
    }
}

// A root disk that is not what the backup recorded, or that could read
// another file, is refused before anything is made or deleted.
TEST_F(OpenstackRootDiskRestore, UnusableRootDiskIsRefusedBeforeAnything) {
    std::string altered = root_bytes_;
    // Flips bit 0x20 of the middle byte; the record keeps the hash of root_bytes_, so only the
    // sha512 check can catch it.
    altered[altered.size() / 2] ^= 0x20;
    std::ofstream(root_ / "elsewhere", std::ios::binary) << std::string(1 << 20, 'x');
    // The recorded data is this qcow2 image, so its size and hash match, and only its backing-file
    // reference can cause the refusal.
    const std::string backing = qcow2_image("-F raw -b " + (root_ / "elsewhere").string());
    // Same as above, but the image points to an external data file instead.
    const std::string data_file = qcow2_image("-o data_file=" + (root_ / "elsewhere-data").string());
    struct Case {
        const char* name;
        std::string format;
        std::string data;                     // recorded; empty: root_bytes_
        std::optional<std::string> archived;  // empty: the recorded data
        const char* params;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a byte altered", "raw", "", altered, "", "sha512"},
        {"truncated", "raw", "", root_bytes_.substr(1), ",root_disk_as:volume", "the backup recorded " },
        {"backing file", "qcow2", backing, {}, ",root_disk_as:volume", "names the backing file"},
        {"backing file, as image", "qcow2", backing, {}, "", "names the backing file"},
        {"external data file", "qcow2", data_file, {}, ",root_disk_as:volume", "external data file"},
        {"format qemu-img does not read", "iso", "", {}, ",root_disk_as:volume", "does not read the disk format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_root_disk(true, c.format, c.data, c.archived);
        // A snapshot of every cloud object; equality afterwards means nothing was made or deleted.
        const auto before = objects();
        const auto images = image_ids();
        const auto run = restore(c.params);
        EXPECT_EQ(run.status, 7) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.message));
        EXPECT_EQ(objects(), before) << run.output;
        EXPECT_EQ(image_ids(), images) << run.output;
        EXPECT_TRUE(server_named("copy").empty()) << run.output;
    }
}

// Keeping the name: the original server stays until the replacement's root
// disk is ready, and a restore that cannot make it touches nothing.
TEST_F(OpenstackRootDiskRestore, InPlaceRestoreKeepsTheOriginalUntilTheRootDiskIsReady) {
    struct Case {
        const char* name;
        std::string fault;
        const char* params;
        bool image_service;
        std::string message;
    };
    const std::vector<Case> cases{
        {"upload refused", R"({"method": "PUT", "path": "/file$", "status": 500})", "", true, "upload"},
        {"volume refused", R"({"method": "POST", "path": "/volumes$", "status": 413})", ",root_disk_as:volume",
         true, "unable to create volume"},
        {"no image service", "", "", false, "no image service is known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_root_disk();
        if (!c.fault.empty()) cloud_->fault(c.fault);
        // Without an image service, the module config loses image_url and the fake catalog drops
        // the image entry.
        if (!c.image_service) {
            conf settings = cloud_->make_conf();
            settings.image_url.clear();
            std::ofstream(root_ / "etc/ks_module_openstack.conf") << kestrel_test::module_config_text(settings);
            cloud_->control("POST", "/_fake/config", R"({"catalog_without": ["image"]})");
            // A cached token keeps the catalog it came with.
            fs::remove_all(root_ / "var/token-cache");
        }
        // The image ids are recorded per case, and the restore must leave them the same.
        const auto images = image_ids();
        const auto run = restore(c.params, "keep_original_vm_name:true");
        EXPECT_EQ(run.status, 7) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.message));
        const json::object original = server_named("web");
        ASSERT_FALSE(original.empty()) << "the original server is gone\n" << run.output;
        // Each case leaves the original in place, so all of them compare against the id seeded in
        // SetUp.
        EXPECT_EQ(str(original.at("id")), server_);
        // A set task_state would mean the original's deletion had already begun.
        EXPECT_TRUE(original.at("task_state").is_null()) << "the original server is being deleted";
        EXPECT_EQ(image_ids(), images) << run.output;
        // The config and catalog are put back after each case, so the next case has an image
        // service again.
        write_module_conf();
        cloud_->control("POST", "/_fake/config", R"({"catalog_without": []})");
    }
}

}  // namespace
