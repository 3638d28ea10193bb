// The device harness: volumes seen as block nodes in a private /dev, and the
// search and check of this folder run there against real loop devices.
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "blockdev/attached_device.h"
#include "blockdev_fixture.h"
#include "support/device_harness.h"
#include "utils/poll_wait.h"

namespace kestrel_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace kestrel::openstack;

// The first 20 characters of a volume id, the form a virtio-blk disk reports as its serial.
constexpr const char* serial_b = "0c1d2e3f-4a5b-6c7d-8";
constexpr const char* serial_c = "9f8e7d6c-5b4a-3f2e-1";
constexpr const char* serial_d = "5a5a5a5a-0000-1111-2";
// When this variable is set, the program registers DevnsProbe; SearchAndCheckWorkOnLoopBlockNodes
// sets it when it starts this same program inside the harness.
constexpr const char* probe_variable = "KESTREL_DEVNS_PROBE";

// Runs inside the namespace (the test program started again by the harness):
// finds volumes by serial, one of them listed only while the search waits,
// and checks their nodes.
class DevnsProbe : public ::testing::Test {
public:
    // Runs in the re-started program without BlockdevTest, so it installs its own capturing logger
    // and opens the device state named by KESTREL_DEVTOOLS_STATE.
    void TestBody() override {
        auto messages = std::make_shared<std::vector<std::string>>();
        KsLogStream::reset_for_tests();
        KsLogStream::set_default_loggers(std::make_unique<CapturingLogger>(messages));
        const DevtoolsState state(std::getenv("KESTREL_DEVTOOLS_STATE"));
        int sleeps = 0;
        // vdd is listed on the second sleep, so the search for serial_d must poll twice before it
        // finds the disk.
        const auto previous = kestrel::PollWait::set_sleeper([&](std::chrono::milliseconds) {
            if (++sleeps == 2) state.add_device("vdd", serial_d);
        });

        std::string name;
        EXPECT_EQ(get_attached_block_device_name(serial_c, "kestrel-vm-id", name), 0);
        EXPECT_EQ(name, "vdc");
        EXPECT_EQ(check_block_device("/dev/" + name, "kestrel-vm"), 0);

        // Reset so that only the sleeps of the second search are counted.
        sleeps = 0;
        EXPECT_EQ(get_attached_block_device_name(serial_d, "kestrel-vm-id", name), 0);
        EXPECT_EQ(name, "vdd");
        EXPECT_EQ(sleeps, 2);
        EXPECT_EQ(check_block_device("/dev/" + name, "kestrel-vm"), 0);

        // The link itself is examined, not the block node it leads to; a
        // character device is no block device either.
        std::filesystem::create_symlink("/dev/vdc", "/dev/vdc-link");
        EXPECT_EQ(check_block_device("/dev/vdc-link", "kestrel-vm"), 2);
        EXPECT_EQ(check_block_device("/dev/null", "kestrel-vm"), 2);
        std::string log;
        for (const auto& line : *messages) log += line;
        EXPECT_THAT(log, HasSubstr("as device '/dev/vdc-link' but it is not a block device"));
        EXPECT_THAT(log, HasSubstr("as device '/dev/null' but it is not a block device"));

        // Restores the previous sleeper and resets logging, so the probe leaves nothing installed.
        kestrel::PollWait::set_sleeper(previous);
        KsLogStream::reset_for_tests();
    }
};

// Registration runs during static initialisation, before gtest applies filters, so the probe
// exists only when the variable is set and never joins the normal suite.
[[maybe_unused]] const bool probe_registered = [] {
    if (!std::getenv(probe_variable)) return false;
    ::testing::RegisterTest("DevnsProbe", "FindsAndChecksVolumes", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new DevnsProbe(); });
    return true;
}();

class DeviceHarnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips with the harness's own reason before any directory is made.
        if (const std::string why = DeviceHarness::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        dir_ = std::filesystem::temp_directory_path() /
               ("ks_devns_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        // The harness works under dir_/work; TearDown resets it before removing dir_.
        harness_.emplace(dir_ / "work");
    }
    void TearDown() override {
        harness_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::vector<std::string> loops_over(const std::filesystem::path& file) const {
        // Returns the loop devices found over a volume file; an empty result means none is still
        // attached to it.
        return DeviceHarness::loops_over(file, dir_ / "losetup.out");
    }

    std::filesystem::path dir_;
    std::optional<DeviceHarness> harness_;
};

TEST_F(DeviceHarnessTest, BytesPassThroughTheNodesToTheVolumeFiles) {
    // vdb holds 8192 'B' bytes, vdc is a zero-filled 1 MiB file, and vdd has an empty serial.
    const auto b = harness_->add_disk("vdb", serial_b, std::string(8192, 'B'));
    const auto c = harness_->add_disk("vdc", serial_c, 1 << 20);
    const auto d = harness_->add_disk("vdd", "", 4096);
    // The script prints /dev's entries, writes through vdc's node, reads four bytes of vdb and
    // runs lsblk, all inside the harness; set -e stops it at the first failing step.
    const auto result = harness_->run({"sh", "-c",
                                       "set -e; echo $(ls -A /dev)\n"
                                       "printf through-the-node | dd of=/dev/vdc conv=notrunc,fsync status=none\n"
                                       "dd if=/dev/vdb bs=4 count=1 status=none; echo\n"
                                       "lsblk --json"});
    ASSERT_EQ(result.status, 0) << result.output;
    // Only the harness's nodes: no real disk of the machine is reachable.
    EXPECT_THAT(result.output, HasSubstr("fd null stderr stdin stdout urandom vdb vdc vdd zero\n"));
    EXPECT_EQ(DevtoolsState::read(c).substr(0, 16), "through-the-node");
    // conv=notrunc keeps the volume file at its full 1 MiB after the 16-byte write.
    EXPECT_EQ(std::filesystem::file_size(c), 1U << 20);
    EXPECT_THAT(result.output, HasSubstr("\nBBBB\n"));
    // vdd has a node but is not listed until a test lists it.
    EXPECT_THAT(result.output, HasSubstr(R"("name":"vdb")"));
    EXPECT_THAT(result.output, HasSubstr(R"("name":"vdc")"));
    EXPECT_THAT(result.output, Not(HasSubstr(R"("name":"vdd")")));
    // Once run returns, no loop device may remain over any of the three volume files.
    for (const auto& file : {b, c, d}) EXPECT_THAT(loops_over(file), IsEmpty()) << file;
}

TEST_F(DeviceHarnessTest, DetachesTheLoopDevicesWhenTheCommandFailsOrIsStopped) {
    const auto b = harness_->add_disk("vdb", serial_b, 4096);
    // A non-zero exit comes back unchanged as the status.
    EXPECT_EQ(harness_->run({"sh", "-c", "exit 3"}).status, 3);
    EXPECT_THAT(loops_over(b), IsEmpty());

    auto running = harness_->start({"sh", "-c", "echo ready; exec sleep 600"});
    // Waits up to 600 × 100 ms, one minute, for the shell to print ready, so the loop devices are
    // checked while the command runs.
    for (int i = 0; i < 600 && running.output().find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_THAT(running.output(), HasSubstr("ready"));
    EXPECT_THAT(loops_over(b), Not(IsEmpty()));
    running.terminate();
    // 143 is 128 plus 15 (SIGTERM), the status expected for the terminated command.
    EXPECT_EQ(running.wait().status, 143);
    EXPECT_THAT(loops_over(b), IsEmpty());
}

TEST_F(DeviceHarnessTest, SearchAndCheckWorkOnLoopBlockNodes) {
    harness_->add_disk("vdb", serial_b, 4096);
    harness_->add_disk("vdc", serial_c, 4096);
    harness_->add_disk("vdd", "", 4096);
    // The re-started program reads its logger config from this root, passed to it as KESTREL_ROOT.
    std::filesystem::create_directories(dir_ / "root" / "etc");
    std::ofstream(dir_ / "root" / "etc" / "ks_logger.config")
        << "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n";
    // The test program starts itself again inside the harness with only the probe selected.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto result = harness_->run({self.string(), "--gtest_filter=DevnsProbe.*"},
                                      {{probe_variable, "1"}, {"KESTREL_ROOT", (dir_ / "root").string()}});
    EXPECT_EQ(result.status, 0) << result.output;
    // Checking the PASSED line proves the probe really ran, since a filter that matches nothing
    // would also exit 0.
    EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test."));
}

}  // namespace
}  // namespace kestrel_test
