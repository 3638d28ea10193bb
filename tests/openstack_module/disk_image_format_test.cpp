// Image headers as qemu-img reads them, made with the real qemu-img: what a
// restore must refuse, and that the recorded format is the one read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "openstack_module/disk_image_format.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrel::openstack::disk_image_header;

class DiskImageFormat : public ::testing::Test {
protected:
    void SetUp() override {
        // std::system returns nonzero when the shell cannot run qemu-img or it fails, and
        // GTEST_SKIP in SetUp skips the test body, so hosts without qemu-img skip these tests
        // instead of failing them.
        if (std::system("qemu-img --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no qemu-img";
    }
    // Runs `command` in the scratch directory.
    void run(const std::string& command) {
        // The shell first changes to the scratch directory, so relative names in `command` are
        // created and read there; stdout is discarded but stderr still shows, and a nonzero exit
        // fails the test and prints the command.
        ASSERT_EQ(std::system(("cd '" + dir_.path().string() + "' && " + command + " >/dev/null").c_str()), 0)
            << command;
    }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    kestrel_test::ScratchDir dir_{"ks_disk_image_"};
};

TEST_F(DiskImageFormat, HeadersNameWhatARestoreMustRefuse) {
    // Three 512-byte sectors, so the raw image's expected virtual size, 1536, is simply the file
    // size.
    std::ofstream(path("disk.raw"), std::ios::binary) << std::string(3 * 512, 'r');
    run("qemu-img create -q -f qcow2 plain.qcow2 2M");
    // backed.qcow2 names disk.raw as its backing file; the restore must refuse it because the
    // header points at another file.
    run("qemu-img create -q -f qcow2 -F raw -b disk.raw backed.qcow2 2M");
    // With data_file, guest data lives outside the qcow2 file in data.bin, which the refusal must
    // name.
    run("qemu-img create -q -f qcow2 -o data_file=data.bin data.qcow2 2M");
    run("qemu-img create -q -f vmdk sparse.vmdk 1M");
    // monolithicFlat gives a descriptor plus a separate extent file; the refusal text is expected
    // to quote that extent's name.
    run("qemu-img create -q -f vmdk -o subformat=monolithicFlat flat.vmdk 1M");
    // The same bytes as backed.qcow2 under a raw name, used to show that the caller's format wins
    // over the content.
    run("cp backed.qcow2 backed.raw");
    struct Case {
        const char* file;
        const char* format;
        std::uint64_t virtual_size;
        std::string refusal;  // a part of it; empty: none
    };
    // For backed.raw the size is the file size rounded up to whole 512-byte sectors: for example,
    // 1000 bytes gives (1000 + 511) / 512 * 512 = 1024. 2 << 20 is 2097152 and 1 << 20 is 1048576.
    const std::vector<Case> cases{
        {"disk.raw", "raw", 3 * 512, ""},
        {"plain.qcow2", "qcow2", 2 << 20, ""},
        {"backed.qcow2", "qcow2", 2 << 20, "backing file"},
        {"data.qcow2", "qcow2", 2 << 20, "external data file 'data.bin'"},
        {"sparse.vmdk", "vmdk", 1 << 20, ""},
        {"flat.vmdk", "vmdk", 1 << 20, "flat-flat.vmdk'"},
        // A raw disk whose first bytes are a qcow2 header with a backing file
        // is read as raw: the recorded format, never a probe.
        {"backed.raw", "raw", (fs::file_size(path("backed.qcow2")) + 511) / 512 * 512, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        disk_image_header header;
        std::string error;
        // The format is supplied by the caller, not probed; on failure the call returns false and
        // leaves a message in `error`.
        ASSERT_TRUE(kestrel::openstack::read_image_header(path(c.file), c.format, header, error)) << error;
        EXPECT_EQ(header.virtual_size, c.virtual_size);
        // An empty string means nothing outside the image is referenced; otherwise the text only
        // has to contain the case's fragment.
        const std::string refusal = kestrel::openstack::external_file_refusal(header);
        if (c.refusal.empty()) EXPECT_EQ(refusal, "");
        else EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}

// Formats qemu-img does not read ("iso", "ami"), an empty format, and a format the bytes do not
// match (qcow2 over 4096 'r' bytes) must each fail with a message.
TEST_F(DiskImageFormat, FormatsQemuImgDoesNotReadOrThatDoNotMatchFail) {
    std::ofstream(path("disk.raw"), std::ios::binary) << std::string(4096, 'r');
    disk_image_header header;
    for (const char* format : {"iso", "ami", "", "qcow2"}) {
        SCOPED_TRACE(format);
        std::string error;
        EXPECT_FALSE(kestrel::openstack::read_image_header(path("disk.raw"), format, header, error));
        EXPECT_NE(error, "");
    }
    // qemu_format maps a format name to qemu-img's name for it: "vhd" becomes "vpc".
    EXPECT_EQ(kestrel::openstack::qemu_format("vhd"), "vpc");
}

TEST_F(DiskImageFormat, ConvertWritesTheRawDiskOntoAnExistingTarget) {
    std::string disk(1 << 20, '\0');
    // Each 4096-byte block starts with a letter cycling a..z, so a block written at the wrong
    // offset shows. Block 27 (i = 110592) gets 'a' + 27 % 26 = 'b'; all other bytes stay zero.
    for (std::size_t i = 0; i < disk.size(); i += 4096) disk[i] = static_cast<char>('a' + i / 4096 % 26);
    std::ofstream(path("disk.raw"), std::ios::binary) << disk;
    // The shell sequence '\'' puts a literal quote into the name, so the file is: a name with
    // 'quotes'.qcow2. convert_to_device_command must quote such a path itself.
    run("qemu-img convert -f raw -O qcow2 disk.raw 'a name with '\\''quotes'\\''.qcow2'");
    // The target is 2 MiB of 'x', twice the disk, so a command that recreated the file instead of
    // writing into it would shrink it.
    std::ofstream(path("target"), std::ios::binary) << std::string(2 << 20, 'x');
    run(kestrel::openstack::convert_to_device_command(path("a name with 'quotes'.qcow2"), "qcow2", path("target")));
    std::ifstream in(path("target"), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unchanged 2 MiB size shows the existing file was written in place.
    ASSERT_EQ(got.size(), std::size_t{2} << 20) << "the target was replaced, not written";
    EXPECT_TRUE(got.substr(0, disk.size()) == disk);
}

}  // namespace
