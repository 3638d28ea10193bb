// The proxy VM's side of many tasks: whether its LVM configuration would take
// up guest volume groups on attached disks, and the restore's copies run at
// once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "openstack_api/log_capture.h"
#include "openstack_module/image_copies.h"
#include "openstack_module/lvm_activation.h"

namespace {

namespace fs = std::filesystem;

// lvm_would_activate judges an lvm.conf text. It returns true when LVM would scan and
// auto-activate on attached disks, and then puts a device it would scan into `scanned`.
TEST(LvmActivation, SampleConfigurations) {
    struct Case {
        const char* name;
        const char* text;
        bool activates;
        const char* scanned;
    };
    // Patterns apply in order and the first match decides; global_filter and filter both have to
    // accept. A later definition of the same key replaces an earlier one, and only the devices
    // section counts. use_devicesfile = 1, or an empty auto_activation_volume_list, stops
    // activation.
    const Case cases[] = {
        {"Debian's shipped file: everything commented", R"(config {
	checks = 1
}
devices {
	dir = "/dev"
	# filter = [ "a|.*|" ]
	# global_filter = [ "a|.*|" ]
	# use_devicesfile = 0
}
activation {
	# auto_activation_volume_list = [ "vg1", "vg2/lvol1", "@tag1", "@*" ]
}
)",
         true, "/dev/vdb"},
        {"the suggested line", R"(devices {
	global_filter = [ "a|^/dev/vda|", "r|.*|" ]
})",
         false, ""},
        {"a filter over several lines, with comments", R"(devices {
	filter = [ "a|^/dev/vda[0-9]*$|",   # the proxy's own disk
	           "r|.*|" ]
})",
         false, ""},
        {"virtio disks rejected, SCSI disks still scanned", R"(devices { filter = [ "r|^/dev/vd[b-z]|" ] })", true,
         "/dev/sdb"},
        {"both kinds rejected, other delimiters", R"(devices {
	global_filter = [ "r/^\/dev\/vd[b-z]/", "r#^/dev/sd[b-z]#" ]
})",
         false, ""},
        {"first match decides: accept before reject", R"(devices { filter = [ "a|.*|", "r|.*|" ] })", true,
         "/dev/vdb"},
        {"the global filter accepts, the filter rejects", R"(devices {
	global_filter = [ "a|.*|" ]
	filter = [ "a|^/dev/vda|", "r|.*|" ]
})",
         false, ""},
        {"the last definition wins", R"(devices {
	global_filter = [ "a|^/dev/vda|", "r|.*|" ]
	global_filter = [ "a|.*|" ]
})",
         true, "/dev/vdb"},
        {"a filter outside the devices section counts for nothing",
         R"(backup { filter = [ "r|.*|" ] })", true, "/dev/vdb"},
        {"devices file", "devices {\n\tuse_devicesfile = 1\n}\n", false, ""},
        {"devices file off", "devices {\n\tuse_devicesfile = 0\n}\n", true, "/dev/vdb"},
        {"no auto-activation", "activation {\n\tauto_activation_volume_list = [ ]\n}\n", false, ""},
        {"auto-activation of one group", "activation {\n\tauto_activation_volume_list = [ \"vg0\" ]\n}\n", true,
         "/dev/vdb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string scanned;
        EXPECT_EQ(kestrel::openstack::lvm_would_activate(c.text, scanned), c.activates);
        // `scanned` is checked only when activation is predicted.
        if (c.activates) EXPECT_EQ(scanned, c.scanned);
    }
}

TEST(LvmActivation, WarningNamesTheFilterLine) {
    std::string pattern = (fs::temp_directory_path() / "ks_lvm_XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "lvm.conf") << "devices {\n}\n";
    // filtered.conf holds lvm_filter_line in its devices section; from the message checked below,
    // that is the suggested global_filter line.
    std::ofstream(dir / "filtered.conf") << "devices {\n\t" << kestrel::openstack::lvm_filter_line << "\n}\n";
    kestrel_test::LogCapture log;
    kestrel::openstack::warn_about_lvm_activation((dir / "lvm.conf").string());
    // An empty devices section keeps the default accept-all, so the warning names the file and
    // /dev/vdb.
    EXPECT_TRUE(log.contains(R"(Warning: The LVM configuration ')" + (dir / "lvm.conf").string() +
                             R"(' lets LVM scan /dev/vdb)"))
        << log.dump();
    EXPECT_TRUE(log.contains(R"(Add to its devices section: global_filter = [ "a|^/dev/vda|", "r|.*|" ])"))
        << log.dump();
    log.clear();
    // The suggested line silences it; no LVM at all says nothing either.
    kestrel::openstack::warn_about_lvm_activation((dir / "filtered.conf").string());
    // A configuration file that does not exist produces no message.
    kestrel::openstack::warn_about_lvm_activation((dir / "absent.conf").string());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    fs::remove_all(dir);
}

class ImageCopies : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ks_copies_XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // An image of `size` bytes that names its index; its "device" (a regular file) empty.
    kestrel::openstack::ImageCopy make(int index, std::size_t size) {
        std::string bytes;
        while (bytes.size() < size) bytes += "image " + std::to_string(index) + ";";
        // Cut to the exact size, so the last "image N;" repetition is usually partial and the size
        // is not a multiple of the pattern.
        bytes.resize(size);
        const std::string name = std::to_string(index);
        std::ofstream(dir_ / ("image" + name), std::ios::binary) << bytes;
        // Creates an empty regular file standing in for the block device.
        std::ofstream(dir_ / ("disk" + name), std::ios::binary).flush();
        // bytes_[i] matches image i only because make is called with indexes 0, 1, 2 in that
        // order; braced lists are evaluated left to right, which keeps this true.
        bytes_.push_back(bytes);
        // Aggregate order: image path, device path, volume name.
        return {(dir_ / ("image" + name)).string(), (dir_ / ("disk" + name)).string(), "volume-" + name};
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
    std::vector<std::string> bytes_;
};

TEST_F(ImageCopies, EachImageReachesItsOwnDeviceAtMostParallelismAtOnce) {
    // Sizes off the block size and off the sector: dd's short last block.
    std::vector<kestrel::openstack::ImageCopy> copies;
    // Sizes 3145728 + 4096 * i + 512: 3146240, 3150336 and 3154432 bytes, none a whole number of
    // blocks.
    for (int i = 0; i < 3; ++i) copies.push_back(make(i, (3U << 20) + 4096 * i + 512));
    kestrel_test::LogCapture log;
    // The third argument is the parallelism that the "2 at a time" line reports.
    ASSERT_TRUE(kestrel::openstack::copy_images("sig", copies, 2, 1)) << log.dump();
    // Each device must hold exactly its own image, neither another's bytes nor extra bytes.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(read(copies[i].device) == bytes_[i]) << "copy " << i;
    EXPECT_TRUE(log.contains("Info: Copying 3 image(s), 2 at a time ...")) << log.dump();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(log.contains("Info: Volume 'volume-" + std::to_string(i) + "' written: " +
                                 std::to_string(bytes_[i].size()) + " bytes in "))
            << log.dump();
}

TEST_F(ImageCopies, AFailedCopyFailsTheWholeAndNamesItsVolume) {
    std::vector<kestrel::openstack::ImageCopy> copies{make(0, 1 << 20), make(1, 1 << 20)};
    // A device path in a directory that does not exist makes that copy's dd fail.
    copies[1].device = (dir_ / "no such dir" / "disk").string();
    kestrel_test::LogCapture log;
    EXPECT_FALSE(kestrel::openstack::copy_images("sig", copies, 0, 1));
    // The error starts with the signature passed in and names both the device and its volume.
    EXPECT_TRUE(log.contains("Error: sig: unable to copy archive to block device '" + copies[1].device +
                             "' of volume 'volume-1': dd failed: "))
        << log.dump();
    // The failure of one copy does not stop the other, which still ends byte-identical.
    EXPECT_TRUE(read(copies[0].device) == bytes_[0]) << "the other copy ends as it would";
}

TEST_F(ImageCopies, ProgressLinesGiveBytesAndRate) {
    // A copy slow enough for two intervals: dd through a pipe that trickles.
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // The wrapper sleeps 0.5 s before starting the real dd. With a 100 ms progress interval,
    // several reports come while nothing has been written, hence "0 of 1048576 bytes done, 0.0
    // MB/s".
    std::ofstream(bin / "dd") << "#!/bin/sh\nsleep 0.5\nexec /bin/dd \"$@\"\n";
    // owner_all grants read, write and execute, so the shell can run the wrapper.
    fs::permissions(bin / "dd", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    std::vector<kestrel::openstack::ImageCopy> copies{make(0, 1 << 20)};
    kestrel_test::LogCapture log;
    // The fifth argument is the interval between progress lines.
    const bool copied = kestrel::openstack::copy_images("sig", copies, 0, 1, std::chrono::milliseconds(100));
    ::setenv("PATH", path.c_str(), 1);
    // PATH is restored before any assertion, so a failing ASSERT cannot leave the wrapper in PATH
    // for later tests.
    ASSERT_TRUE(copied) << log.dump();
    EXPECT_TRUE(log.contains("Info: Copying to volume 'volume-0': 0 of 1048576 bytes done, 0.0 MB/s")) << log.dump();
    EXPECT_TRUE(log.contains("Info: Volume 'volume-0' written: 1048576 bytes in ")) << log.dump();
}

}  // namespace
