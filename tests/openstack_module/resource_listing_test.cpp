// The client check, the server table and the existence checks against the
// fake cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/module_options.h"
#include "openstack_api/fake_cloud_fixture.h"
#include "openstack_api/log_capture.h"
#include "openstack_module/ks_module_openstack.h"

namespace {


// The suite shares one fake cloud, and each test rebuilds the module's configuration from it in
// SetUp. Tests then inspect stdout, the captured log and the module's fields.
class ResourceListingTest : public ::testing::Test {
protected:
    // Created once for the whole suite; SetUp's reset keeps servers and faults from one test from
    // leaking into the next.
    static std::unique_ptr<kestrel_test::FakeCloud> cloud;

    static void SetUpTestSuite() { cloud = std::make_unique<kestrel_test::FakeCloud>(); }
    static void TearDownTestSuite() { cloud.reset(); }

    kestrel_test::LogCapture log;
    // The options come from the defaults, while the configuration is replaced in every SetUp from
    // the fake cloud's own settings.
    KsModuleOpenstack module{kestrel::module::default_module_options()};
    std::string kestrel_vm_id;

    void SetUp() override {
        // After the reset the cloud holds only the Kestrel VM; the table test relies on that,
        // expecting exactly one row besides the seeded server.
        cloud->reset();
        module.config = cloud->make_conf();
        // Kept aside because several cases overwrite `module.config`, and later checks still need
        // the original id.
        kestrel_vm_id = module.config.kestrel_vm_id;
    }

    /// Seeds one server named `name`; its id.
    std::string seed_server(const std::string& name) {
        // The seed call answers with the new ids grouped by kind, so `servers[0]` is the one
        // server just made. SHUTOFF tells it apart from the Kestrel VM, which is listed as ACTIVE.
        const auto ids = cloud->control("POST", "/_fake/seed",
                                        R"({"servers": [{"name": ")" + name + R"(", "status": "SHUTOFF"}]})");
        return std::string(ids.at("servers").as_array().at(0).as_string());
    }

    /// Runs `operation` with standard output captured.
    template <typename Operation>
    std::string stdout_of(Operation operation) {
        ::testing::internal::CaptureStdout();
        operation();
        // Only std::cout is captured here; log messages go to `log` instead and never appear in
        // this string.
        return ::testing::internal::GetCapturedStdout();
    }
};

// Out-of-class definition of the static member; it starts empty until SetUpTestSuite fills it.
std::unique_ptr<kestrel_test::FakeCloud> ResourceListingTest::cloud;

TEST_F(ResourceListingTest, ClientCheckFindsTheKestrelVmAndVersionsTheIdentityUrl) {
    int code = -1;
    // With `true`, check_client prints the module version line, which is the whole captured
    // output.
    const std::string out = stdout_of([&] { code = module.check_client(true); });
    EXPECT_EQ(code, 0) << log.dump();
    EXPECT_EQ(out, "Module version: 2.1.1\n");
    EXPECT_EQ(module.config.current_host, "kestrel-vm");
    EXPECT_EQ(module.config.identity_url, cloud->http_base() + "/v3");
    EXPECT_EQ(module.config.api_version.identity, "v3");
    EXPECT_EQ(module.config.api_version.compute, "3.14");  // the fake's root answers for every service
    EXPECT_TRUE(log.contains("Info: Identity API version: v3.14")) << log.dump();
    // The client check discovers versions and finds the current host, but selects no VM.
    EXPECT_TRUE(module.selected_vm.id.empty());

    // A second discovery in the same process starts from the versioned URL.
    ASSERT_TRUE(module.load_api_version(false)) << log.dump();
    // Discovery from an already versioned URL keeps it as base + "/v3" rather than appending a
    // second "/v3".
    EXPECT_EQ(module.config.identity_url, cloud->http_base() + "/v3");
}

TEST_F(ResourceListingTest, ClientCheckFailures) {
    struct Case {
        std::string name;
        // A plain function pointer is enough because every case's lambda captures nothing and so
        // converts to one.
        void (*prepare)(conf&);
        int code;
        std::string error;
    };
    const Case cases[] = {
        {"no Kestrel VM id", [](conf& c) { c.kestrel_vm_id.clear(); }, 14,
         "check_resource(const std::string&): Kestrel VM id is empty. Please make sure you specified the parameter "
         "'kestrel-vm-id ' in the module config file "},
        {"Kestrel VM not in the cloud", [](conf& c) { c.kestrel_vm_id = c.current_host = "no-such-vm"; }, 2,
         "check_resource(const std::string&): the VM 'no-such-vm' does not exist in Openstack"},
        {"identity service unreachable", [](conf& c) { c.identity_url = "http://127.0.0.1:1/identity/v3"; }, 2,
         "load_api_version(bool): unable to work with openstack identity API on current host: "},
        {"compute service unreachable", [](conf& c) { c.compute_url = "http://127.0.0.1:1/compute/v2.1"; }, 2,
         "load_api_version(bool): unable to work with openstack compute API on current host: "},
        {"volume service unreachable", [](conf& c) { c.volume_url = "http://127.0.0.1:1/volume/v3"; }, 2,
         "load_api_version(bool): unable to work with openstack volume API on current host: "},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case starts from a fresh configuration, so only the one field its `prepare` changes
        // differs from a working setup.
        module.config = cloud->make_conf();
        item.prepare(module.config);
        // Cleared per case, so the `contains` checks below see only this case's messages.
        log.clear();
        EXPECT_EQ(module.check_client(false), item.code);
        EXPECT_TRUE(log.contains("Error: ")) << log.dump();
        EXPECT_TRUE(log.contains(item.error)) << log.dump();
    }
    // After the loop the log holds only the last case, the volume failure, so this checks that
    // check_client adds its own message on a version failure.
    EXPECT_TRUE(log.contains("check_client(const bool&): unable to get API version")) << log.dump();
}

TEST_F(ResourceListingTest, CheckResourceRecordsTheServerAndRefusesTheKestrelVm) {
    const std::string web = seed_server("web");
    ASSERT_EQ(module.check_resource(web), 0) << log.dump();
    EXPECT_EQ(module.selected_vm.id, web);
    EXPECT_EQ(module.selected_vm.name, "web");
    EXPECT_EQ(module.selected_vm.status, "SHUTOFF");
    EXPECT_TRUE(module.selected_vm.addresses.empty());
    EXPECT_EQ(module.config.current_host, "kestrel-vm");

    // The module refuses to select the Kestrel VM itself and returns 2, the same code as for an
    // unknown id.
    EXPECT_EQ(module.check_resource(kestrel_vm_id), 2);
    EXPECT_TRUE(log.contains(": the VM '" + kestrel_vm_id + "' can't backup itself")) << log.dump();

    EXPECT_EQ(module.check_resource("missing-id"), 2);
    EXPECT_TRUE(log.contains(": there is no such VM: 'missing-id' in Openstack")) << log.dump();

    // The server list fails: no message of its own beyond the listing's.
    cloud->fault(R"({"method": "GET", "path": "/servers", "status": 500, "times": -1})");
    // Cleared so that the absence check below covers only the failing call.
    log.clear();
    EXPECT_EQ(module.check_resource(web), 2);
    // A failed server list is not reported as a missing VM.
    EXPECT_FALSE(log.contains("there is no such VM")) << log.dump();
}

TEST_F(ResourceListingTest, TableListsEveryServerUnquotedInCloudOrder) {
    // The name holds the column separator and a space; rows are printed unquoted, so this row
    // shows an extra "|" between "a" and "b c".
    const std::string odd = seed_server("a|b c");
    const std::string rows = kestrel_vm_id + "|kestrel-vm|ACTIVE\n" + odd + "|a|b c|SHUTOFF\n";

    int code = -1;
    // Called with no argument, the listing prints rows only; the header variant below prints the
    // same rows after "ID|Name|Status".
    EXPECT_EQ(stdout_of([&] { code = module.list_all_resources(); }), rows);
    EXPECT_EQ(code, 0) << log.dump();
    EXPECT_EQ(stdout_of([&] { code = module.list_all_resources_with_header_labels(); }), "ID|Name|Status\n" + rows);
    EXPECT_EQ(code, 0) << log.dump();
    EXPECT_EQ(stdout_of([&] { code = module.list_header_labels(); }), "ID|Name|Status\n");
    EXPECT_EQ(code, 0);
}

TEST_F(ResourceListingTest, EmptyProjectGivesOnlyTheHeader) {
    // The server list is answered with an empty array, so not even the Kestrel VM appears.
    cloud->fault(R"({"method": "GET", "path": "/servers", "status": 200, "json": {"servers": []}, "times": -1})");
    int code = -1;
    EXPECT_EQ(stdout_of([&] { code = module.list_all_resources(true); }), "ID|Name|Status\n");
    EXPECT_EQ(code, 0) << log.dump();
    // With no servers listed, even an empty id fails with 2 and the "does not exist" message.
    EXPECT_EQ(module.check_resource(""), 2);
    EXPECT_TRUE(log.contains("does not exist in Openstack")) << log.dump();
}

TEST_F(ResourceListingTest, TableFailuresWriteNothing) {
    struct Case {
        std::string name;
        void (*prepare)(conf&, kestrel_test::FakeCloud&);
        std::string error;
    };
    // One case per stage of the listing: version discovery, login, then the server list. Each must
    // fail before anything is printed.
    const Case cases[] = {
        {"versions", [](conf& c, kestrel_test::FakeCloud&) { c.volume_url = "http://127.0.0.1:1/volume/v3"; },
         "list_all_resources(bool): unable to get API version"},
        {"login", [](conf& c, kestrel_test::FakeCloud&) { c.password = "not-the-Pa55word"; },
         "list_all_resources(bool): unable login to url: "},
        {"server list",
         [](conf&, kestrel_test::FakeCloud& f) {
             f.fault(R"({"method": "GET", "path": "/servers", "status": 500, "times": -1})");
         },
         "list_all_resources(bool): unable to get list of servers"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Reset each round because the "server list" case installs a fault that would otherwise
        // stay for later cases.
        cloud->reset();
        module.config = cloud->make_conf();
        item.prepare(module.config, *cloud);
        log.clear();
        int code = -1;
        // Nothing is printed, not even the requested header, when any stage fails; the exit code
        // is 2.
        EXPECT_EQ(stdout_of([&] { code = module.list_all_resources(true); }), "");
        EXPECT_EQ(code, 2);
        EXPECT_TRUE(log.contains(item.error)) << log.dump();
        // A wrong password must not be echoed in any failure message.
        EXPECT_FALSE(log.contains("Pa55word")) << "the password reached the log:\n" << log.dump();
    }
}

TEST_F(ResourceListingTest, ResourceExistsByExactId) {
    module.options.resource = "";
    EXPECT_FALSE(module.resource_exists());
    EXPECT_TRUE(log.contains("resource_exists(): resource is empty")) << log.dump();

    module.options.resource = kestrel_vm_id;  // only check_resource refuses the Kestrel VM
    EXPECT_TRUE(module.resource_exists()) << log.dump();
    // resource_exists only answers the question; it leaves `selected_vm` unset.
    EXPECT_TRUE(module.selected_vm.id.empty());

    // Dropping the first character must not match, so ids are compared exactly and not by
    // substring.
    module.options.resource = kestrel_vm_id.substr(1);
    EXPECT_FALSE(module.resource_exists());

    module.options.resource = kestrel_vm_id;
    // Breaking the compute URL makes version loading fail inside resource_exists, which then
    // returns false with its own message.
    module.config.compute_url = "http://127.0.0.1:1/compute/v2.1";
    log.clear();
    EXPECT_FALSE(module.resource_exists());
    EXPECT_TRUE(log.contains("resource_exists(): unable to get API version")) << log.dump();
}

TEST_F(ResourceListingTest, BackupOptionsAndUsage) {
    // Each option line is name, tab padding, type, then description; the backup-specific usage
    // adds nothing.
    EXPECT_EQ(stdout_of([&] { module.autonomous_options(); }),
              "script_before_snapshot\t\t : string \tExecute script before snapshot(s) creation\n"
              "script_after_snapshot\t\t : string \tExecute script after snapshot(s) creation\n"
              "execution_script_timeout\t : integer \tScript timeout, seconds\n");
    EXPECT_EQ(stdout_of([&] { module.usage_custom(); }), "");
    // The free function prints the same header as the member; its return value is discarded.
    EXPECT_EQ(stdout_of([] { (void)kestrel::openstack::list_header_labels(); }), "ID|Name|Status\n");
}

}  // namespace
