// Deployment pieces that need no block devices: the recorded server file,
// the key-pair check, the creation wait and the refusals of hostile archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openstack_module/restore_support.h"
#include "openstack_module/restore_volumes.h"

namespace {

using namespace restore_test;
using kestrel::openstack::openstack_key_pair;

class DeploymentTest : public RestoreCloudTest {
protected:
    kestrel_test::LogCapture log;

    /// A seeded bootable, available volume for deploy_vm.
    std::string boot_volume() {
        const auto seeded = cloud().control(
            "POST", "/_fake/seed", R"({"volumes": [{"size": 1, "name": "boot", "bootable": true, "status": "available"}]})");
        return str(seeded.at("volumes").at(0));
    }

    server_conf recorded_server(const std::string& name) {
        server_conf s;
        s.name = name;
        s.flavor_id = "1";
        s.security_groups = {"default"};
        return s;
    }

    json::object server_named(const std::string& name) {
        for (const auto& s : list("servers"))
            if (str(s.at("name")) == name) return s.as_object();
        return {};
    }
};

TEST_F(DeploymentTest, KeyPairCheck) {
    auto module = make_module();
    const std::vector<openstack_key_pair> pairs{{"k1", "aa:bb"}, {"k2", "cc:dd"}};
    struct Case {
        std::string name, fingerprint;
        bool usable;
        std::string warning;
    };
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
        if (!c.warning.empty()) EXPECT_TRUE(log.contains(c.warning)) << log.dump();
    }
}

TEST_F(DeploymentTest, RecordFiles) {
    auto module = make_module();
    server_conf read;
    EXPECT_EQ(module->fill_server_config(restore_dir_.string(), read), 7);
    EXPECT_TRUE(log.contains("int KsModuleOpenstack::fill_server_config(const std::string&, server_conf&): " +
                             restore_dir_.string() + "/vm.config doesn't exist"))
        << log.dump();
    volume v;
    EXPECT_EQ(kestrel::openstack::fill_volume_config(restore_dir_.string(), "abc", v), 7);
    EXPECT_TRUE(log.contains(": " + restore_dir_.string() + "/abc.conf doesn't exist")) << log.dump();

    write_text(restore_dir_ / "vm.config", "22 serialization::archive 19 garbage");
    EXPECT_EQ(module->fill_server_config(restore_dir_.string(), read), 7);
    EXPECT_TRUE(log.contains("): exception:")) << log.dump();

    server_conf written = recorded_server("web");
    written.attached_volumes = {"v1"};
    ASSERT_TRUE(kestrel::save_config_file(restore_dir_ / "vm.config", written));
    ASSERT_EQ(module->fill_server_config(restore_dir_.string(), read), 0);
    EXPECT_EQ(read.name, "web");
    EXPECT_EQ(read.attached_volumes, written.attached_volumes);
}

TEST_F(DeploymentTest, ServerIsCreatedUnderAFreeNameAndWaitedFor) {
    cloud().control("POST", "/_fake/seed", R"({"servers": [{"name": "db"}]})");
    auto module = make_module();
    server_conf record = recorded_server("db");
    openstack_server_parameters params;
    params.network_ids = {network_id("private")};
    ASSERT_EQ(module->deploy_vm(boot_volume(), params, record), 0) << log.dump();
    EXPECT_EQ(record.name.rfind("db_", 0), 0U) << record.name;
    EXPECT_TRUE(log.contains("Server with the name: 'db' exists in Openstack ")) << log.dump();
    EXPECT_TRUE(log.contains("Server will be restored with the name: '" + record.name + "'"));
    EXPECT_TRUE(log.contains("Server '" + record.name + "', ID '" + record.id + "' is now ACTIVE")) << log.dump();
    EXPECT_EQ(str(server_named(record.name).at("status")), "ACTIVE");
}

TEST_F(DeploymentTest, ServerInErrorOrStillBuildingFails) {
    auto module = make_module();
    openstack_server_parameters params;
    params.network_ids = {network_id("private")};

    cloud().fault(R"({"method": "POST", "path": "/servers$", "stuck": "ERROR", "fault_message": "No valid host"})");
    server_conf record = recorded_server("err");
    EXPECT_EQ(module->deploy_vm(boot_volume(), params, record), 7);
    EXPECT_FALSE(record.id.empty());
    EXPECT_TRUE(log.contains("int KsModuleOpenstack::deploy_vm(const std::string&, const openstack_server_parameters&, "
                             "server_conf&): Unable to create server 'err', ID '" +
                             record.id + "'. Openstack API error: \"No valid host\""))
        << log.dump();

    cloud().control("DELETE", "/_fake/fault");
    cloud().fault(R"({"method": "POST", "path": "/servers$", "stuck": "BUILD"})");
    record = recorded_server("slow");
    EXPECT_EQ(module->deploy_vm(boot_volume(), params, record), 7);
    EXPECT_TRUE(log.contains("Unable to create server 'slow', ID '" + record.id + "'. Break by timeout 300"))
        << log.dump();
}

// The archive chooses file names of the restore directory; a name that is a
// path or carries shell characters is refused before anything is made.
TEST_F(DeploymentTest, HostileNamesFromTheArchiveAreRefused) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"aaaa1111-0000-4000-8000-000000000001", "../../../etc/passwd"},
        {"aaaa1111-0000-4000-8000-000000000001", "vdb;touch pwned"},
        {"aaaa1111-0000-4000-8000-000000000001", "$(touch pwned)"},
        {"aaaa1111-0000-4000-8000-000000000001", ".."},
        {"../aaaa1111", "vdb"},
    };
    for (const auto& [id, device] : cases) {
        log.clear();
        fs::remove_all(restore_dir_);
        fs::create_directories(restore_dir_);
        server_conf server = recorded_server("web");
        volume v = recorded_volume("aaaa1111-0000-4000-8000-000000000001", "1", true, device);
        ASSERT_TRUE(kestrel::save_config_file(restore_dir_ / (v.id + ".conf"), v));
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
        EXPECT_FALSE(fs::exists("pwned"));
    }
}

TEST(RestoreCopyCommand, ImageAndDeviceAreSingleWords) {
    EXPECT_EQ(kestrel::openstack::restore_copy_command("/r/vdb", "/dev/vdb", 5), "dd if='/r/vdb' of='/dev/vdb' bs=5M");
    EXPECT_EQ(kestrel::openstack::restore_copy_command("/r/a b;$(x)'", "/dev/vdc", 100),
              "dd if='/r/a b;$(x)'\\''' of='/dev/vdc' bs=100M");
}

TEST_F(DeploymentTest, ExistingVolumeCountMustMatchTheRecord) {
    auto module = make_module();
    server_conf server = recorded_server("web");
    server.attached_volumes = {"a", "b", "c"};
    std::vector<volume> existing(2);
    std::vector<kestrel::openstack::volume_attachment_status> attachments;
    std::string boot;
    cloud().control("DELETE", "/_fake/requests");
    EXPECT_EQ(module->restore_volumes(server, restore_dir_.string(), existing, attachments, "", "", boot), 7);
    EXPECT_TRUE(log.contains(": Incorrect number of volumes in existing VM: 2, volumes number in backup: 3"));
    EXPECT_TRUE(cloud().requests().empty());
}

}  // namespace
