/*
 * Tests get_block_devices_list against scripted lsblk --json answers, and get_serial_from_uuid
 * against fixed strings. A parameterised suite sets each ListCase answer in the fixture's device
 * state, then checks the return code, the list left behind and the captured log text. The table
 * shows that only top-level entries whose type is exactly "disk" are kept, in answer order.
 * Structural faults give 6 and JSON type or parse errors give 2. Two more tests cover a failing
 * lsblk command and devices registered by name, including names with quotes, backslashes and shell
 * syntax.
 */
#include "blockdev/block_device_list.h"

#include <gmock/gmock.h>

#include "blockdev/device_serial.h"
#include "blockdev_fixture.h"

namespace kestrel_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using kestrel::openstack::get_block_devices_list;

// The serial is a prefix of at most twenty characters: the 36-character uuid keeps
// "3f2c1d8e-57a9-4b6c-9", while strings of twenty or fewer characters, the empty one included,
// come back whole.
TEST(SerialFromUuid, TakesTheFirstTwentyCharacters) {
    using kestrel::openstack::get_serial_from_uuid;
    EXPECT_EQ(get_serial_from_uuid("3f2c1d8e-57a9-4b6c-9e0f-1a2b3c4d5e6f"), "3f2c1d8e-57a9-4b6c-9");
    EXPECT_EQ(get_serial_from_uuid("0123456789abcdefghij"), "0123456789abcdefghij");
    EXPECT_EQ(get_serial_from_uuid("3f2c1d8e"), "3f2c1d8e");
    EXPECT_EQ(get_serial_from_uuid(""), "");
}

// One row of the parameterised table: result is the function's return code and disks the list
// expected after the call.
struct ListCase {
    const char* label;
    const char* answer;  ///< what "lsblk --json" prints
    int result;
    std::vector<std::string> disks;  ///< the list afterwards
    const char* message;             ///< expected in the log; "" for no message
};

// Makes gtest print only the label for a failing case instead of dumping the struct's bytes.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.label; }

class BlockDeviceList : public BlockdevTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(BlockDeviceList, ReadsTheDisksOfTheAnswer) {
    const ListCase& c = GetParam();
    // Set before the call, so lsblk prints exactly this text.
    state().set_lsblk_answer(std::string(c.answer));
    // A list the failed call must leave alone, a successful one replace.
    std::vector<std::string> disks = {"stale"};
    EXPECT_EQ(get_block_devices_list(disks), c.result);
    EXPECT_EQ(disks, c.disks);
    // An empty message means the call must log nothing at all, so a success that still writes a
    // line fails the case.
    if (*c.message)
        EXPECT_THAT(log(), HasSubstr(c.message));
    else
        EXPECT_EQ(log(), "");
}

// Expected list for every failing case: the vector pre-filled with {"stale"} must come back
// unchanged.
const std::vector<std::string> stale = {"stale"};

// Each case is named by its label through the lambda below, so labels must be unique gtest
// identifiers. In the first case only vda and vdb survive: vdz is a disk but sits under children,
// sr0 and loop0 have other types, and "Disk" differs in case.
INSTANTIATE_TEST_SUITE_P(
    Answers, BlockDeviceList,
    ::testing::Values(
        ListCase{"DisksOnlyInOrderChildrenNotVisited",
                 R"({"blockdevices": [
                      {"name": "vda", "type": "disk", "children": [
                          {"name": "vda1", "type": "part"},
                          {"name": "vdz", "type": "disk"}]},
                      {"name": "sr0", "type": "rom"},
                      {"name": "loop0", "type": "loop"},
                      {"name": "vdb", "type": "disk"},
                      {"name": "vdc", "type": "Disk"}]})",
                 0, {"vda", "vdb"}, ""},
        ListCase{"OtherMembersOnly", R"({"other": [{"name": "vda", "type": "disk"}]})", 0, {}, ""},
        ListCase{"EmptyArray", R"({"blockdevices": []})", 0, {}, ""},
        ListCase{"EmptyObject", "{}", 6, stale, ": block devices object is empty"},
        ListCase{"NotAnObject", "[]", 6, stale, ": json value is not block devices object"},
        ListCase{"DevicesNotAnArray", R"({"blockdevices": {"name": "vda"}})", 6, stale,
                 ": json is not an array of block devices"},
        ListCase{"ElementNotAnObject", R"({"blockdevices": ["vda"]})", 6, stale,
                 ": json value is not block device object"},
        ListCase{"ElementEmpty", R"({"blockdevices": [{"name": "vda", "type": "disk"}, {}]})", 6, stale,
                 ": json object is empty. Expected block device info"},
        ListCase{"NameNotAString", R"({"blockdevices": [{"name": 7, "type": "disk"}]})", 2, stale,
                 ": boost::json: "},
        ListCase{"TypeNotAString", R"({"blockdevices": [{"name": "vda", "type": null}]})", 2, stale,
                 ": boost::json: "},
        ListCase{"NotJson", "lsblk: something odd\n", 2, stale, ": boost::json: "},
        ListCase{"EmptyAnswer", "", 2, stale, ": boost::json: "}),
    [](const auto& info) { return std::string(info.param.label); });

// A failing lsblk gives 6, leaves the list empty, and logs the function's signature, the command
// and the command's output.
TEST_F(BlockdevTest, FailingLsblkGivesSixWithCommandAndOutput) {
    state().set_lsblk_failure(std::string("lsblk: cannot read /sys"));
    std::vector<std::string> disks;
    EXPECT_EQ(get_block_devices_list(disks), 6);
    EXPECT_THAT(disks, IsEmpty());
    EXPECT_THAT(log(), HasSubstr("int kestrel::openstack::get_block_devices_list("));
    EXPECT_THAT(log(), HasSubstr(": This command produced an error: lsblk --json\n: command output: "
                                 "lsblk: cannot read /sys"));
}

TEST_F(BlockdevTest, ListsTheDisksTheStandInRegistered) {
    // Names JSON must escape, and a name a shell would mangle, come back unchanged.
    state().add_device("vdb", "serial-b");
    state().add_device(R"(we"ird\name)", "serial-w");
    state().add_device("$(touch pwned) x", "serial-x");
    // sr0 is registered with type rom and is expected to be missing from the result.
    state().add_device("sr0", "", "rom");
    std::vector<std::string> disks;
    // The captured log is streamed on failure, so the reason shows in the test output.
    ASSERT_EQ(get_block_devices_list(disks), 0) << log();
    EXPECT_THAT(disks, ElementsAre("vdb", R"(we"ird\name)", "$(touch pwned) x"));
    EXPECT_THAT(state().calls("lsblk"), ElementsAre(ElementsAre("--json")));
}

}  // namespace
}  // namespace kestrel_test
