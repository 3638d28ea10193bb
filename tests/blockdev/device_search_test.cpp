#include <gmock/gmock.h>

#include <fstream>

#include "blockdev/attached_device.h"
#include "blockdev/attachment_status.h"
#include "blockdev/device_serial.h"
#include "blockdev_fixture.h"

namespace kestrel_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace kestrel::openstack;

constexpr const char* serial_b = "0c1d2e3f-4a5b-6c7d-8";
constexpr const char* serial_c = "9f8e7d6c-5b4a-3f2e-1";

TEST_F(BlockdevTest, SerialMatchesOnlyTheDiskCarryingIt) {
    state().add_device("vdb", serial_b);
    state().add_device("vdc", serial_c);
    bool matches = true;
    EXPECT_EQ(serial_number_matches_disk_name("vdb", serial_c, matches), 0);
    EXPECT_FALSE(matches);
    EXPECT_EQ(serial_number_matches_disk_name("vdc", serial_c, matches), 0);
    EXPECT_TRUE(matches);
    // A disk udevadm does not know is no match either (grep sees no input).
    EXPECT_EQ(serial_number_matches_disk_name("vdq", serial_c, matches), 0);
    EXPECT_FALSE(matches);
    EXPECT_EQ(log(), "");
}

TEST_F(BlockdevTest, HostileNamesAndSerialsStayLiteral) {
    // Each would run something, split into several words, turn into a grep
    // option or match as a pattern if it reached the shell unquoted.
    const std::string touch = "touch " + (dir_ / "pwned").string();
    const std::vector<std::string> hostile = {
        "'; " + touch + "; '", "$(" + touch + ")", "`" + touch + "`", "x; " + touch, "x && " + touch + " #",
        "a b  c", "-v", "--count", ".*", "\"quoted\"", "back\\slash"};
    state().add_device("other", "plain-serial");
    for (const std::string& value : hostile) state().add_device(value, value);
    // Only the disk listed with this very serial matches, and udevadm got the
    // name as one argument.
    for (const std::string& value : hostile) {
        SCOPED_TRACE(value);
        bool matches = false;
        EXPECT_EQ(serial_number_matches_disk_name(value, value, matches), 0);
        EXPECT_TRUE(matches);
        EXPECT_THAT(state().calls("udevadm").back(), ElementsAre("info", "--name=" + value));
        EXPECT_EQ(serial_number_matches_disk_name("other", value, matches), 0);
        EXPECT_FALSE(matches);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
    EXPECT_EQ(log(), "");
}

TEST_F(BlockdevTest, SerialThatCannotBeLiteralIsAFailedQuery) {
    // An empty pattern, or one a newline splits in two, would match other disks.
    state().add_device("vdb", serial_b);
    for (const std::string& serial : {std::string(), std::string(serial_c) + "\n" + serial_b}) {
        bool matches = false;
        EXPECT_EQ(serial_number_matches_disk_name("vdb", serial, matches), 1);
        EXPECT_FALSE(matches);
    }
    EXPECT_THAT(state().calls("udevadm"), ::testing::IsEmpty());
}

TEST_F(BlockdevTest, FailingQueryReportsCommandAndOutput) {
    // grep exits 2 with a message: a failed query, not "no match".
    state().add_device("vdb", serial_b);
    std::filesystem::create_directories(dir_ / "bin");
    const auto grep = dir_ / "bin" / "grep";
    std::ofstream(grep) << "#!/bin/sh\necho 'grep: broken' >&2\nexit 2\n";
    std::filesystem::permissions(grep, std::filesystem::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    const std::string path = old_path != nullptr ? old_path : "/usr/bin:/bin";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + path).c_str(), 1);
    bool matches = true;
    const int result = serial_number_matches_disk_name("vdb", serial_b, matches);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(matches);
    EXPECT_THAT(log(), HasSubstr(": This command produced an error: udevadm info --name='vdb' | grep -F -e '" +
                                 std::string(serial_b) + "'\n: command output: grep: broken"));
}

TEST_F(BlockdevTest, WaitFindsTheDiskOnceItShowsUp) {
    state().add_device("vda", "root-disk-serial");
    // The volume's disk appears after the third sleep; the search before it fails once.
    on_sleep_ = [this](int sleeps) {
        if (sleeps == 1) state().set_lsblk_failure(std::string("lsblk: busy"));
        if (sleeps == 2) state().set_lsblk_failure(std::nullopt);
        if (sleeps == 3) {
            state().add_device("vdb", serial_c);
            state().add_device("vdc", serial_c);  // same serial: the first in lsblk order wins
        }
    };
    std::string name;
    EXPECT_EQ(get_attached_block_device_name(serial_c, "kestrel-vm-id", name), 0);
    EXPECT_EQ(name, "vdb");
    EXPECT_EQ(sleeps_, 3);
    EXPECT_EQ(slept_, std::chrono::seconds(3));
    EXPECT_EQ(state().calls("lsblk").size(), 3U);
    EXPECT_THAT(log(), HasSubstr(": unable to get list of block devices on VM 'kestrel-vm-id'"));
    EXPECT_THAT(log(), Not(HasSubstr("timeout")));
}

TEST_F(BlockdevTest, WaitSkipsADiskWhoseQueryFails) {
    // A name no udevadm query can take is reported, and the walk goes on.
    state().add_device("", "x");
    state().add_device("vdb", serial_b);
    std::string name;
    EXPECT_EQ(get_attached_block_device_name(serial_b, "kestrel-vm-id", name), 0);
    EXPECT_EQ(name, "vdb");
    EXPECT_THAT(log(), HasSubstr(": unable to get serial number of block device '' inside the VM 'kestrel-vm-id'"));
}

TEST_F(BlockdevTest, WaitGivesUpAfterThreeHundredIntervals) {
    // No disk at all: one lsblk per search keeps the 299 searches quick.
    std::string name = "untouched";
    EXPECT_EQ(get_attached_block_device_name(serial_b, "kestrel-vm-id", name), 1);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(sleeps_, 300);
    EXPECT_EQ(state().calls("lsblk").size(), 299U);
    EXPECT_THAT(log(), HasSubstr("int kestrel::openstack::get_attached_block_device_name("));
    EXPECT_THAT(log(), HasSubstr(": can't get device name of the disk attached to VM 'kestrel-vm-id', "
                                 "break by timeout 300"));
}

TEST_F(BlockdevTest, CheckRefusesWhatIsNotABlockDevice) {
    const auto file = dir_ / "volume.img";
    std::ofstream(file) << "data";
    EXPECT_EQ(check_block_device(file.string(), "kestrel-vm"), 2);
    EXPECT_THAT(log(), HasSubstr(": volume was attached to server: 'kestrel-vm' as device '" + file.string() +
                                 "' but it is not a block device"));

    EXPECT_EQ(check_block_device((dir_ / "vdq").string(), "kestrel-vm"), 2);
    EXPECT_THAT(log(), HasSubstr(": attached device '" + (dir_ / "vdq").string() +
                                 "' does not exist in server 'kestrel-vm'"));

    // A dangling link is nothing at the path.
    std::filesystem::create_symlink(dir_ / "gone", dir_ / "dangling");
    EXPECT_EQ(check_block_device((dir_ / "dangling").string(), "kestrel-vm"), 2);
    EXPECT_THAT(log(), HasSubstr("'" + (dir_ / "dangling").string() + "' does not exist"));
}

TEST(AttachedVolumeStatus, SetsTheFirstRecordOfTheVolumeOnly) {
    std::vector<volume_attachment_status> list(3);
    list[0].volume_id = "a";
    list[1].volume_id = "b";
    list[2].volume_id = "b";
    set_attached_volume_status(list, "b", true);
    EXPECT_FALSE(list[0].attached);
    EXPECT_TRUE(list[1].attached);
    EXPECT_FALSE(list[2].attached);

    set_attached_volume_status(list, "missing", true);
    EXPECT_FALSE(list[0].attached);
    EXPECT_FALSE(list[2].attached);

    set_attached_volume_status(list, "b", false);
    EXPECT_FALSE(list[1].attached);
}

}  // namespace
}  // namespace kestrel_test
