#include <gmock/gmock.h>

#include <fstream>

#include "blockdev/attached_device.h"
#include "blockdev/attachment_status.h"
#include "blockdev/device_serial.h"
#include "blockdev_fixture.h"
#include "support/poll_limit.h"

namespace kestrel_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace kestrel::openstack;

// Volume ids and the serials their virtio-blk disks carry (the first 20 characters).
const std::string volume_b = "0c1d2e3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5";
const std::string volume_c = "9f8e7d6c-5b4a-3f2e-1d0c-b9a8f7e6d5c4";
constexpr const char* serial_b = "0c1d2e3f-4a5b-6c7d-8";
constexpr const char* serial_c = "9f8e7d6c-5b4a-3f2e-1";

using Disk = DevtoolsState::Disk;

// Only the serial property counts, compared whole: virtio-blk's ID_SERIAL
// with the id's first 20 characters, virtio-scsi's ID_SERIAL_SHORT with the
// whole id. A file system whose UUID begins with the serial, or a serial that
// only begins with it, is another disk.
TEST_F(BlockdevTest, SerialMatchesOnlyTheDiskCarryingIt) {
    struct Case {
        Disk disk;
        bool matches;
    };
    const std::vector<Case> cases{
        {{"vdb", serial_c}, true},
        {{"sdb", volume_c, "scsi"}, true},
        {{"vdb", serial_b}, false},
        {{"vdb", serial_b, "virtio", std::string(serial_c) + "ffff-0123456789ab"}, false},
        {{"vdb", "", "virtio", volume_c}, false},
        {{"vdb", volume_c}, false},  // no virtio-blk disk shows more than 20 characters
        {{"sdb", serial_c, "scsi"}, false},
        {{"sdb", volume_c + "0", "scsi"}, false},
        {{"sdb", volume_b, "scsi", volume_c}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disk.name + " " + c.disk.bus + " serial '" + c.disk.serial + "' fs '" + c.disk.fs_uuid + "'");
        state().set_devices({c.disk});
        bool matches = !c.matches;
        EXPECT_EQ(serial_number_matches_disk_name(c.disk.name, volume_c, matches), 0);
        EXPECT_EQ(matches, c.matches);
    }
    EXPECT_EQ(log(), "");
}

TEST_F(BlockdevTest, HostileNamesStayLiteral) {
    // Each would run something or split into several words if it reached the
    // shell unquoted.
    const std::string touch = "touch " + (dir_ / "pwned").string();
    const std::vector<std::string> hostile = {
        "'; " + touch + "; '", "$(" + touch + ")", "`" + touch + "`", "x; " + touch, "x && " + touch + " #",
        "a b  c", "-v", "--count", ".*", "\"quoted\"", "back\\slash"};
    state().add_device("other", "plain-serial");
    for (const std::string& value : hostile) state().add_device(value, get_serial_from_uuid(value));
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

TEST_F(BlockdevTest, IdOrNameThatCannotBeLiteralIsAFailedQuery) {
    state().add_device("vdb", serial_b);
    for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
             {"vdb", ""}, {"vdb", volume_c + "\n" + volume_b}, {"", volume_b}, {"vd\nb", volume_b}}) {
        bool matches = false;
        EXPECT_EQ(serial_number_matches_disk_name(name, id, matches), 1);
        EXPECT_FALSE(matches);
    }
    EXPECT_THAT(state().calls("udevadm"), ::testing::IsEmpty());
}

TEST_F(BlockdevTest, FailingQueryReportsCommandAndOutput) {
    // udevadm does not know the disk (it went away after lsblk listed it).
    bool matches = true;
    EXPECT_EQ(serial_number_matches_disk_name("vdq", volume_b, matches), 1);
    EXPECT_TRUE(matches);
    EXPECT_THAT(log(), HasSubstr(": This command produced an error: udevadm info --name='vdq'\n: command output: "
                                 "Unknown device \"/dev/vdq\": No such device"));
}

TEST_F(BlockdevTest, WaitFindsTheDiskOnceItShowsUp) {
    // The Kestrel VM's own disk comes first in lsblk's order; its file system's
    // UUID begins with the volume's serial.
    state().add_device({"vda", "root-disk-serial", "virtio", std::string(serial_c) + "ffff-0123456789ab"});
    // The volume's disk appears after the third sleep; the search before it fails once.
    on_sleep_ = [this](int sleeps) {
        if (sleeps == 1) state().set_lsblk_failure(std::string("lsblk: busy"));
        if (sleeps == 2) state().set_lsblk_failure(std::nullopt);
        if (sleeps == 3) state().add_device("vdb", serial_c);
    };
    std::string name;
    EXPECT_EQ(get_attached_block_device_name(volume_c, "kestrel-vm-id", name), 0);
    EXPECT_EQ(name, "vdb");
    EXPECT_EQ(sleeps_, 3);
    EXPECT_EQ(slept_, std::chrono::seconds(3));
    EXPECT_EQ(state().calls("lsblk").size(), 3U);
    EXPECT_THAT(log(), HasSubstr(": unable to get list of block devices on VM 'kestrel-vm-id'"));
    EXPECT_THAT(log(), Not(HasSubstr("timeout")));
}

TEST_F(BlockdevTest, WaitRefusesTwoDisksOfOneSerial) {
    state().add_device("vdb", serial_c);
    state().add_device({"sdc", volume_c, "scsi"});
    std::string name = "untouched";
    EXPECT_EQ(get_attached_block_device_name(volume_c, "kestrel-vm-id", name), 1);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(sleeps_, 1);
    EXPECT_THAT(log(), HasSubstr(": disks 'vdb', 'sdc' of VM 'kestrel-vm-id' all carry the serial of volume '" +
                                 volume_c + "': refusing to choose one"));
}

// Before the attachment no disk may carry the volume's serial yet: one that
// does would be taken for the new disk.
TEST_F(BlockdevTest, NoDiskMayCarryTheSerialBeforeTheAttachment) {
    state().add_device("vda", "root-disk-serial");
    EXPECT_EQ(check_no_disk_of_volume(volume_c, "kestrel-vm-id"), 0);
    EXPECT_EQ(log(), "");
    state().add_device("vdb", serial_c);
    EXPECT_EQ(check_no_disk_of_volume(volume_c, "kestrel-vm-id"), 1);
    EXPECT_THAT(log(), HasSubstr(": disk 'vdb' of VM 'kestrel-vm-id' carries the serial of volume '" + volume_c +
                                 "' before its attachment"));
    state().set_lsblk_failure(std::string("lsblk: busy"));
    EXPECT_EQ(check_no_disk_of_volume(volume_b, "kestrel-vm-id"), 1);
}

TEST_F(BlockdevTest, WaitSkipsADiskWhoseQueryFails) {
    // A name no udevadm query can take is reported, and the walk goes on.
    state().add_device("", "x");
    state().add_device("vdb", serial_b);
    std::string name;
    EXPECT_EQ(get_attached_block_device_name(volume_b, "kestrel-vm-id", name), 0);
    EXPECT_EQ(name, "vdb");
    EXPECT_THAT(log(), HasSubstr(": unable to get serial number of block device '' inside the VM 'kestrel-vm-id'"));
}

TEST_F(BlockdevTest, WaitGivesUpAfterItsLimit) {
    // No disk at all: one search after each interval, then the time-out
    // naming the limit.
    const kestrel_test::ScopedPollLimit limit(3);
    std::string name = "untouched";
    EXPECT_EQ(get_attached_block_device_name(volume_b, "kestrel-vm-id", name), 1);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(sleeps_, 3);
    EXPECT_EQ(state().calls("lsblk").size(), 3U);
    EXPECT_THAT(log(), HasSubstr("int kestrel::openstack::get_attached_block_device_name("));
    EXPECT_THAT(log(), HasSubstr(": can't get device name of the disk attached to VM 'kestrel-vm-id', "
                                 "break by timeout 3"));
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
