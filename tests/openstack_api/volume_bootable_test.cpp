// The bootable flag against the fake cloud: a volume made without an image
// is not bootable until the flag is set, as in Cinder.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "openstack_api/ops_fixture.h"

namespace {

class VolumeBootable : public kestrel_test::CloudOps {
protected:
    std::string bootable_of(const std::string& id) {
        volume record;
        EXPECT_EQ(api().get_volume_info(id, record), 0) << log_.dump();
        return record.bootable;
    }
};

TEST_F(VolumeBootable, SetsTheFlagAndReportsRefusals) {
    const auto seeded = seed(R"({"volumes": [{"size": 1, "name": "copy-of-boot"}]})");
    const std::string id(seeded.at("volumes").at(0).as_string());
    ASSERT_EQ(bootable_of(id), "false");

    ASSERT_EQ(api().make_volume_bootable(id), 0) << log_.dump();
    EXPECT_EQ(bootable_of(id), "true");
    EXPECT_EQ(last_body("POST", "/volumes/" + id + "/action"), R"({"os-set_bootable": {"bootable": true}})");

    EXPECT_EQ(api().make_volume_bootable("missing"), 2);
    EXPECT_TRUE(log_.contains(
        "Error: int kestrel::openstack::curlAPI_base::make_volume_bootable(const std::string&): unable to make volume "
        "missing bootable, got http code: 404"))
        << log_.dump();
}

}  // namespace
