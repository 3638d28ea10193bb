// Restore of a server that booted from an image, through the real program:
// the archive of a backup gets the root disk's record and bytes
// ("root_disk.conf", "root_disk.img"), and the restore brings the root disk
// back as an image the new server boots from, or as its boot volume.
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
#include "records/config_archive.h"
#include "records/root_disk_image.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestrel_test::OpenstackBackupProgram;
using ::testing::HasSubstr;

std::string str(const json::value& v) { return std::string(v.as_string()); }

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

class OpenstackRootDiskRestore : public OpenstackBackupProgram {
protected:
    void SetUp() override {
        OpenstackBackupProgram::SetUp();
        if (IsSkipped()) return;
        server_ = seed_server("SHUTOFF", 1);
        const auto run = backup({"-1", "-b", server_, "--autonomous", "-d", (root_ / "work").string(), "-n", "full1"});
        ASSERT_EQ(run.status, 0) << run.output;
        base_ = (root_ / "work/full1").string();
        // Blanked, so that only the restore can refill it.
        std::ofstream(disk("vdb"), std::ios::binary | std::ios::trunc) << std::string(bytes_.at("vdb").size(), '\0');
        root_bytes_ = kestrel_test::volume_bytes(7, 300 * 1024 + 123);
    }

    /// Adds the root disk's record and `data` (when given) to the archive.
    void add_root_disk(bool with_data = true) {
        root_disk_image record;
        record.image_id = "4d9f0a4e-0000-4000-8000-000000000001";
        record.disk_format = "raw";
        record.container_format = "bare";
        record.min_disk = 1;
        record.min_ram = 64;
        record.size = root_bytes_.size();
        record.properties = {{"os_distro", "cirros"}, {"hw_disk_bus", "virtio"}, {"name", "not the image's name"}};
        const fs::path conf = root_ / "root_disk.conf";
        ASSERT_TRUE(kestrel::save_config_file(conf, record));
        auto entries = kestrel_test::archive_entries(base_ + ".ksfd");
        entries["root_disk.conf"] = file_bytes(conf);
        if (with_data) entries["root_disk.img"] = root_bytes_;
        else entries.erase("root_disk.img");
        std::ofstream out(base_ + ".ksfd", std::ios::binary | std::ios::trunc);
        out << "KSFD-STANDIN-ARCHIVE 1\n";
        for (const auto& [name, data] : entries) out << "ENTRY " << data.size() << " " << name << "\n" << data << "\n";
        out << "END\n";
    }

    kestrel_test::CommandResult restore(const std::string& params) {
        const fs::path work = root_ / ("restore" + std::to_string(++restores_));
        fs::create_directories(work);
        return backup({"-r", "full1", "--client-archive", base_ + ".ksfd", "--autonomous", "-e",
                       "last:true,new_name:copy" + params, "-d", work.string(), "-M", base_ + ".snap"});
    }

    fs::path disk(const std::string& name) const { return devices_->work_dir() / (name + ".img"); }

    static json::object server_named(const std::string& name) {
        const auto current = state();
        for (const auto& s : current.at("servers").as_array())
            if (str(s.at("name")) == name) return s.as_object();
        return {};
    }
    static std::set<std::string> image_ids() {
        std::set<std::string> ids;
        const auto current = state();
        for (const auto& i : current.at("images").as_array()) ids.insert(str(i.at("id")));
        return ids;
    }

    std::string server_;
    std::string base_;
    std::string root_bytes_;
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
    EXPECT_FALSE(before.count(image));
    const auto current = state();
    for (const auto& i : current.at("images").as_array()) {
        if (str(i.at("id")) != image) continue;
        EXPECT_EQ(str(i.at("status")), "active");
        EXPECT_EQ(str(i.at("disk_format")), "raw");
        EXPECT_EQ(i.at("min_ram").to_number<int>(), 64);
        EXPECT_EQ(str(i.at("name")), "copy");
        EXPECT_EQ(str(i.at("properties").at("os_distro")), "cirros");
        EXPECT_TRUE(file_bytes(str(i.at("data_file"))) == root_bytes_) << "the image's bytes differ";
    }
    // The data volume comes with the server and holds the original bytes.
    const json::array& volumes = made.at("volumes_attached").as_array();
    ASSERT_EQ(volumes.size(), 1U);
    ASSERT_TRUE(volume_disks_.count(str(volumes[0]))) << run.output;
    const std::string& data = bytes_.at("vdb");
    EXPECT_TRUE(file_bytes(disk(volume_disks_.at(str(volumes[0])))).substr(0, data.size()) == data);
    for (const auto& a : current.at("attachments").as_array())
        if (a.at("kestrel_vm").as_bool()) EXPECT_EQ(str(a.at("device")), "/dev/vda") << "a temporary attachment";
}

TEST_F(OpenstackRootDiskRestore, AsVolumeTheBootVolumeGetsTheBytes) {
    add_root_disk();
    devices_->add_disk("vdc", "", std::string(512 * 1024, '\0'));
    const auto before = image_ids();
    const auto run = restore(",root_disk_as:volume");
    ASSERT_EQ(run.status, 0) << run.output;

    const json::object made = server_named("copy");
    ASSERT_FALSE(made.empty()) << run.output;
    EXPECT_EQ(str(made.at("image")), "");
    EXPECT_EQ(image_ids(), before) << "an image was made";
    const json::array& volumes = made.at("volumes_attached").as_array();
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

// Each failure ends the restore with its message, and no image or server of
// it stays.
TEST_F(OpenstackRootDiskRestore, FailuresLeaveNoImageAndNoServer) {
    struct Case {
        const char* name;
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
        if (!c.fault.empty()) cloud_->fault(c.fault);
        const auto images = image_ids();
        const auto run = restore("");
        EXPECT_EQ(run.status, 7) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.message));
        EXPECT_EQ(image_ids(), images) << run.output;
        EXPECT_TRUE(server_named("copy").empty()) << run.output;
    }
}

}  // namespace
