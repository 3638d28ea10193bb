// The image record of a restored root disk against the fake cloud: what the
// create request carries, the status it reads and its deletion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/image_upload.h"
#include "openstack_api/ops_fixture.h"

namespace json = boost::json;
using kestrel::openstack::MetadataPairs;
using kestrel::openstack::ObjectKind;

namespace {

// Stands in for the watch that create_image and delete_image report to: it accepts only image
// creations, hands over its fixed mark pairs, and records each callback as a string in events so a
// test can compare the exact order of what it was told.
class MarkWatch : public kestrel::openstack::ObjectWatch {
public:
    [[nodiscard]] const MetadataPairs& mark() const override { return mark_; }
    [[nodiscard]] bool creating(ObjectKind kind) override { return kind == ObjectKind::image; }
    void created(ObjectKind, const std::string& id) override { events.push_back("created " + id); }
    void refused(ObjectKind) override { events.push_back("refused"); }
    void deleted(ObjectKind, const std::string& id) override { events.push_back("deleted " + id); }
    std::vector<std::string> events;

private:
    // The mark the create request must carry; the test expects its "kestrel_task" value "t1" to
    // win over a property of the same key.
    MetadataPairs mark_{{"kestrel_task", "t1"}, {"kestrel_host", "h"}};
};

using ImageOps = kestrel_test::CloudOps;

// One image goes through its whole life: the create body carries the name, the record's fields,
// the properties and the mark; the status reads "queued" until deletion and "deleted" after it.
TEST_F(ImageOps, CreatedWithTheRecordAndTheMarkThenReadAndDeleted) {
    MarkWatch watch;
    api().watch = &watch;
    root_disk_image record;
    record.disk_format = "qcow2";
    record.container_format = "bare";
    record.min_disk = 3;
    record.min_ram = 128;
    // A property may set neither a member of the image nor the mark.
    record.properties = {{"os_distro", "cirros"}, {"status", "active"}, {"name", "x"}, {"kestrel_task", "forged"}};

    std::string id;
    // create_image returns 0 on success and writes the new image's id into id; on failure the
    // captured log is printed.
    ASSERT_EQ(kestrel::openstack::create_image(api(), record, "copy", id), 0) << log_.dump();
    const json::object sent = json::parse(last_body("POST", "/images")).as_object();
    EXPECT_EQ(sent.at("name"), "copy");
    EXPECT_EQ(sent.at("disk_format"), "qcow2");
    EXPECT_EQ(sent.at("min_disk"), 3);
    EXPECT_EQ(sent.at("min_ram"), 128);
    EXPECT_EQ(sent.at("os_distro"), "cirros");
    EXPECT_EQ(sent.at("kestrel_task"), "t1");
    // The "status" property is dropped, and "name" comes from the argument "copy", not from the
    // property "x".
    EXPECT_FALSE(sent.contains("status"));
    std::string status;
    ASSERT_EQ(api().get_image_status(id, status), 0);
    EXPECT_EQ(status, "queued");

    ASSERT_EQ(api().delete_image(id), 0) << log_.dump();
    ASSERT_EQ(api().get_image_status(id, status), 0);
    EXPECT_EQ(status, "deleted");
    // The second delete also returns 0 and is reported to the watch again, so events ends with two
    // "deleted" entries.
    EXPECT_EQ(api().delete_image(id), 0) << "an image already gone counts as deleted";
    EXPECT_EQ(watch.events, (std::vector<std::string>{"created " + id, "deleted " + id, "deleted " + id}));
    // Cleared because watch is a local that goes out of scope when the test body ends, while api()
    // belongs to the fixture.
    api().watch = nullptr;
}

// An unknown disk format makes create_image return 2, and the watch hears "refused" and no
// "created".
TEST_F(ImageOps, ARefusedCreateIsToldToTheWatch) {
    MarkWatch watch;
    api().watch = &watch;
    root_disk_image record;
    record.disk_format = "no-such-format";
    std::string id;
    EXPECT_EQ(kestrel::openstack::create_image(api(), record, "copy", id), 2);
    EXPECT_EQ(watch.events, std::vector<std::string>{"refused"});
    api().watch = nullptr;
}

}  // namespace
