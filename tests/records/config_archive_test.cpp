// VM configuration files: the exact text, files of older class versions,
// and loading damaged or hostile files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/archive/archive_exception.hpp>

#include "record_samples.h"
#include "records/config_archive.h"

namespace fs = std::filesystem;
using boost::archive::archive_exception;
using records_test::expect_same;
using records_test::sample_root_disk;
using records_test::sample_server;
using records_test::sample_volume;

namespace {

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string golden(const std::string& name) {
    return read_bytes(fs::path(KESTREL_SOURCE_DIR) / "tests/records/golden" / name);
}

// The golden files were written once from sample_server()/sample_volume(),
// checked token by token, and the v0/v1 files derived from the v2 one by
// hand (class version changed, the newer strings removed); the v3 file is
// the v2 one with its class version changed and disks_taken appended. They
// pin the format across builds: a change here breaks restoring older backups.

TEST(ConfigText, CurrentFormatMatchesGoldenFiles) {
    server_conf s = sample_server();
    s.version = 0;
    EXPECT_EQ(kestrel::config_text(s), golden("server_conf_v3.vm.config"));
    EXPECT_EQ(s.version, 3u);

    volume v = sample_volume();
    v.version = 7;
    EXPECT_EQ(kestrel::config_text(v), golden("volume.conf"));
    EXPECT_EQ(v.version, 0u);

    root_disk_image r = sample_root_disk();
    r.version = 3;
    EXPECT_EQ(kestrel::config_text(r), golden("root_disk.conf"));
    EXPECT_EQ(r.version, 1u);
}

TEST(ConfigText, GoldenFilesLoadToTheRecordsTheyHold) {
    server_conf s;
    kestrel::parse_config_text(golden("server_conf_v3.vm.config"), s);
    expect_same(s, sample_server());

    volume v;
    v.version = 5;
    kestrel::parse_config_text(golden("volume.conf"), v);
    expect_same(v, sample_volume());

    root_disk_image r;
    kestrel::parse_config_text(golden("root_disk.conf"), r);
    expect_same(r, sample_root_disk());
}

TEST(ConfigText, OlderServerVersionsLackOnlyTheirNewerFields) {
    struct Case {
        const char* file;
        unsigned version;
        bool has_fingerprint;
        bool has_group;
    };
    for (const Case c : {Case{"server_conf_v0.vm.config", 0, false, false},
                         Case{"server_conf_v1.vm.config", 1, true, false},
                         Case{"server_conf_v2.vm.config", 2, true, true}}) {
        SCOPED_TRACE(c.file);
        server_conf want = sample_server();
        want.version = c.version;
        want.disks_taken.clear();
        if (!c.has_group) want.server_group_id.clear();
        if (!c.has_fingerprint) want.key_fingerprint.clear();

        server_conf got;
        kestrel::parse_config_text(golden(c.file), got);
        expect_same(got, want);

        // Saving always writes the current version; with the newer fields
        // filled in, nothing else may have moved.
        got.key_fingerprint = sample_server().key_fingerprint;
        got.server_group_id = sample_server().server_group_id;
        got.disks_taken = sample_server().disks_taken;
        EXPECT_EQ(kestrel::config_text(got), golden("server_conf_v3.vm.config"));
    }
}

TEST(ConfigText, RootDiskVersion0LacksOnlyTheVirtualSize) {
    root_disk_image want = sample_root_disk();
    want.virtual_size = 0;
    want.version = 0;
    root_disk_image got;
    kestrel::parse_config_text(golden("root_disk_v0.conf"), got);
    expect_same(got, want);

    got.virtual_size = sample_root_disk().virtual_size;
    EXPECT_EQ(kestrel::config_text(got), golden("root_disk.conf"));
}

TEST(ConfigText, EmptyListsWriteNoElementClassInformation) {
    // Each list still carries its own class pair at first use and its count
    // and element version; the pair, vm_address and volume_attachment
    // classes never appear. An empty string is "0 " before the next token.
    server_conf s;
    EXPECT_EQ(kestrel::config_text(s),
              "22 serialization::archive 19"
              " 0 3"                             // server_conf: untracked, version 3
              " 0  0  0  0  0 "                  // id .. user_id
              " 0 0 0 0"                         // metadata: class pair, count, element version
              " 0  0  0  0 "                     // host_id .. network_name
              " 0 0 0 0"                         // addresses
              " 0  0  0  0  0  0  0  0 "         // access_ipv4 .. key_name, fingerprint, group
              " 0 0 0 0"                         // security_groups
              " 0  0  0  0  0 "                  // host .. hypervisor_ip
              " 0 0"                             // attached_volumes: class already known
              " 0 ");                            // disks_taken

    volume v;
    EXPECT_EQ(kestrel::config_text(v),
              "22 serialization::archive 19"
              " 0 0"                                     // volume
              " 0  0  0  0  0  0  0  0  0 "              // id .. source_volid
              " 0 0 0 0"                                 // metadata
              " 0  0  0  0  0  0 "                       // user_id .. multiattach
              " 0 0 0 0"                                 // attachments
              " 0 "                                      // tenant_id
              " 0 0"                                     // image_metadata
              " 0  0  0  0  0  0  0  0  0  0  0  0  0  0 "  // its fourteen strings
              " 0 ");                                    // proxy_device, no line feed
}

TEST(ConfigText, AwkwardStringsSurvive) {
    // "\x9C" "erver" is split so that the e is not read as a hex digit.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    const std::string cases[] = {
        "",         " ",          "  leading and trailing  ", "line\nbreak\n", "\r\n",
        "tab\there", "12 looks like a token", "\xC5\x9C" "erver \xE2\x82\xAC", std::string("nul\0byte", 8),
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    for (const std::string& text : cases) {
        server_conf s;
        s.name = text;
        s.metadata = {{text, text}};
        s.attached_volumes = {text, text};
        s.hypervisor_ip = text;  // last string before the final list
        server_conf back;
        kestrel::parse_config_text(kestrel::config_text(s), back);
        EXPECT_EQ(back.name, text);
        ASSERT_EQ(back.metadata.size(), 1u);
        EXPECT_EQ(back.metadata[0].first, text);
        EXPECT_EQ(back.metadata[0].second, text);
        EXPECT_EQ(back.attached_volumes, s.attached_volumes);
        EXPECT_EQ(back.hypervisor_ip, text);
    }
}

TEST(ConfigText, DamagedTextRaisesArchiveException) {
    const std::string header = "22 serialization::archive 19 ";
    struct Case {
        const char* what;
        std::string text;
        archive_exception::exception_code code;
    };
    const Case cases[] = {
        {"empty", "", archive_exception::input_stream_error},
        {"garbage", "hello world", archive_exception::input_stream_error},
        {"other signature", "22 serialization::archivX 19 0 2", archive_exception::invalid_signature},
        {"newer library", "22 serialization::archive 99 0 2", archive_exception::unsupported_version},
        {"newer class version", header + "0 4 0 ", archive_exception::unsupported_class_version},
        {"newer address class version",
         header + "0 2" " 0  0  0  0  0 " " 0 0 0 0" " 0  0  0  0 " " 0 0 1 0" " 0 1" " 1 4 1 a 1 b 1 c",
         archive_exception::unsupported_class_version},
        {"header only", header.substr(0, header.size() - 1), archive_exception::input_stream_error},
        {"letters for a length", header + "0 2 x abc", archive_exception::input_stream_error},
        // Lengths and counts the text cannot hold: the stock archive would
        // allocate gigabytes for these before noticing.
        {"huge string length", header + "0 2 9999999999 abc", archive_exception::input_stream_error},
        {"length past the end", header + "0 2 4 abc", archive_exception::input_stream_error},
        {"negative length", header + "0 2 -1 abc", archive_exception::input_stream_error},
        {"huge list count",
         header + "0 2 0  0  0  0  0  0 0 4000000000 0 0 0 1 a 1 b",
         archive_exception::input_stream_error},
        {"huge signature length", "9999999999 serialization::archive 19", archive_exception::input_stream_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_conf s;
        try {
            kestrel::parse_config_text(c.text, s);
            ADD_FAILURE() << "no exception";
        } catch (const archive_exception& e) {
            EXPECT_EQ(e.code, c.code) << e.what();
        }
    }
}

TEST(ConfigText, EveryTruncationRaisesAndLeavesTheRecord) {
    const std::string server_text = golden("server_conf_v3.vm.config");
    for (std::size_t len = 0; len < server_text.size(); ++len) {
        server_conf s = sample_server();
        s.name = "before";
        EXPECT_THROW(kestrel::parse_config_text(server_text.substr(0, len), s), archive_exception)
            << "cut at " << len;
        EXPECT_EQ(s.name, "before");
    }
    // The volume text ends in an empty string whose separating space is the
    // last byte; without that byte the record is still complete.
    const std::string volume_text = golden("volume.conf");
    for (std::size_t len = 0; len + 1 < volume_text.size(); ++len) {
        volume v;
        EXPECT_THROW(kestrel::parse_config_text(volume_text.substr(0, len), v), archive_exception)
            << "cut at " << len;
    }
}

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ks_config_archive_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ConfigFileTest, SaveReplacesFileAndLoadReadsItBack) {
    const fs::path path = dir_ / "vm1.vm.config";
    { std::ofstream(path) << std::string(5000, 'x'); }  // longer than the new content

    server_conf s = sample_server();
    ASSERT_TRUE(kestrel::save_config_file(path, s));
    const std::string bytes = read_bytes(path);
    EXPECT_EQ(bytes, golden("server_conf_v3.vm.config"));
    EXPECT_NE(bytes.back(), '\n');

    server_conf back;
    ASSERT_TRUE(kestrel::load_config_file(path, back));
    expect_same(back, sample_server());

    volume v = sample_volume();
    ASSERT_TRUE(kestrel::save_config_file(dir_ / "vm1_vdc.config", v));
    volume vback;
    ASSERT_TRUE(kestrel::load_config_file(dir_ / "vm1_vdc.config", vback));
    expect_same(vback, sample_volume());

    root_disk_image r = sample_root_disk();
    ASSERT_TRUE(kestrel::save_config_file(dir_ / "vm1.root_disk.config", r));
    root_disk_image rback;
    ASSERT_TRUE(kestrel::load_config_file(dir_ / "vm1.root_disk.config", rback));
    expect_same(rback, sample_root_disk());
}

TEST_F(ConfigFileTest, UnopenableFilesGiveFalse) {
    server_conf s = sample_server();
    EXPECT_FALSE(kestrel::save_config_file(dir_ / "missing" / "vm.config", s));

    volume v = sample_volume();
    EXPECT_FALSE(kestrel::load_config_file(dir_ / "missing.conf", v));
    expect_same(v, sample_volume());
}

TEST_F(ConfigFileTest, BadContentThrowsAndLeavesTheRecord) {
    const fs::path garbage = dir_ / "garbage.conf";
    { std::ofstream(garbage) << "not an archive"; }
    const fs::path oversized = dir_ / "big.conf";
    {
        // A valid start followed by a string longer than any real file.
        std::ofstream out(oversized, std::ios::binary);
        const std::string body(kestrel::max_config_file_size, 'a');
        out << "22 serialization::archive 19 0 0 " << body.size() << ' ' << body;
    }
    for (const fs::path& path : {garbage, oversized}) {
        SCOPED_TRACE(path.filename().string());
        volume v = sample_volume();
        EXPECT_THROW((void)kestrel::load_config_file(path, v), archive_exception);
        expect_same(v, sample_volume());
    }

    volume v;
    EXPECT_THROW((void)kestrel::load_config_file(dir_, v), std::ios_base::failure);
}

}  // namespace
