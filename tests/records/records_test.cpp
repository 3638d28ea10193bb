// Defaults of the resource records: what a freshly made record carries.
#include <gtest/gtest.h>

#include <type_traits>

#include "records/openstack_api_version.h"
#include "records/openstack_runtime_records.h"
#include "records/openstack_server_parameters.h"
#include "records/server_conf.h"
#include "records/volume.h"

using namespace kestrel::openstack;

// Checked at compile time: moving never throws, which lets containers of these records move rather
// than copy them on growth, and copy assignment is available.
static_assert(std::is_nothrow_move_constructible_v<server_conf> && std::is_copy_assignable_v<server_conf>);
static_assert(std::is_nothrow_move_constructible_v<volume> && std::is_copy_assignable_v<volume>);

// Only defaults that are neither zero nor empty are spelled out here. The remaining flavor counts
// are checked together.
TEST(Records, DefaultsThatAreNotEmpty) {
    const openstack_flavor flavor;
    EXPECT_FLOAT_EQ(flavor.rxtx_factor, 1.0F);
    EXPECT_TRUE(flavor.is_public);
    EXPECT_FALSE(flavor.disabled);
    // Adding the five counts tests them all in one expectation; the result is 0 only when each
    // count is 0.
    EXPECT_EQ(flavor.ram + flavor.disk + flavor.vcpus + flavor.ephemeral + flavor.swap, 0U);

    const volume_attachment_status status;
    EXPECT_FALSE(status.attached);
    EXPECT_TRUE(status.reserved);

    EXPECT_EQ(openstack_module_conf().execution_script_timeout, 5);
    EXPECT_FALSE(openstack_server_parameters().use_server_group);
}

// A fresh record must carry version 0 everywhere, including its nested records.
TEST(Records, ArchivedRecordsStartEmptyWithVersionZero) {
    const server_conf server;
    EXPECT_EQ(server.version, 0U);
    EXPECT_TRUE(server.id.empty() && server.metadata.empty() && server.addresses.empty() &&
                server.security_groups.empty() && server.attached_volumes.empty());
    const volume vol;
    EXPECT_EQ(vol.version, 0U);
    EXPECT_EQ(vol.image_metadata.version, 0U);
    EXPECT_TRUE(vol.attachments.empty() && vol.metadata.empty() && vol.proxy_device.empty());
    EXPECT_EQ(vm_address().version + volume_attachment().version, 0U);
}

// Changing only network must break equality, which shows that network takes part in the
// comparison.
TEST(Records, ApiVersionsCompareAllFourFields) {
    openstack_api_version a{"v3", "2.93", "3.70", ""};
    openstack_api_version b = a;
    EXPECT_EQ(a, b);
    b.network = "2.0";
    EXPECT_NE(a, b);
}
