// Addresses, UUIDs and sparse files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "utils/validation.h"

namespace fs = std::filesystem;
using ks_utils_common::is_ip_address;
using ks_utils_common::is_valid_uuid;

// IPv4 and IPv6 literals pass, including the IPv4-mapped form and all eight groups. Host names,
// octets out of range or of the wrong count, surrounding blanks, a prefix length, a zone suffix,
// brackets and a ninth group are refused.
TEST(Validation, IpAddresses) {
    for (const char* ok : {"::", "0.0.0.0", "10.1.2.3", "255.255.255.255", "fe80::1", "2001:db8::8a2e:370:7334",
                           "::ffff:192.0.2.1", "1:2:3:4:5:6:7:8"})
        EXPECT_TRUE(is_ip_address(ok)) << ok;
    for (const char* bad : {"", "localhost", "host.example.com", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ",
                            " 1.2.3.4", "1.2.3.4/24", "fe80::1%eth0", "fe80::1%1", ":::", "1:2:3:4:5:6:7:8:9",
                            "[::1]"})
        EXPECT_FALSE(is_ip_address(bad)) << bad;
}

// Accepted forms are dashed or undashed, in either case, optionally inside braces; the version
// digits shown are 1 to 5.
TEST(Validation, Uuids) {
    for (const char* ok : {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-42D3-A456-426614174000",
                           "123e4567e89b52d3a456426614174000", "{123e4567-e89b-32d3-a456-426614174000}",
                           "{123e4567e89b22d3a456426614174000}"})
        EXPECT_TRUE(is_valid_uuid(ok)) << ok;
    // The refused cases are versions 0, 6 and f, blanks at either end, one digit too many or too
    // few, dashes in only some slots, a non-hex character, a lone or non-brace bracket, and an
    // embedded NUL counted in the length.
    const std::vector<std::string> bad{
        "",
        "123e4567-e89b-02d3-a456-426614174000",   // version 0
        "123e4567-e89b-62d3-a456-426614174000",   // version 6
        "123e4567-e89b-f2d3-a456-426614174000",   // version f
        "123e4567-e89b-12d3-a456-426614174000 ",  // trailing blank
        " 123e4567-e89b-12d3-a456-426614174000",
        "123e4567-e89b-12d3-a456-4266141740000",
        "123e4567-e89b-12d3-a456-42661417400",
        "123e4567-e89b12d3-a456-426614174000",    // dashes missing in one slot
        "123e4567e89b-12d3-a456-426614174000",
        "123e4567-e89b-12d3-a456-42661417400g",
        "{123e4567-e89b-12d3-a456-426614174000",
        "123e4567-e89b-12d3-a456-426614174000}",
        "(123e4567-e89b-12d3-a456-426614174000)",
        std::string("123e4567-e89b-12d3-a456-42661417400\0", 36),
        "not-a-uuid",
    };
    for (const auto& text : bad) EXPECT_FALSE(is_valid_uuid(text)) << text;
}

TEST(Validation, SparseAndDenseFiles) {
    const kestrel_test::ScratchDir scratch("ks_sparse_");
    const fs::path& dir = scratch.path();
    const fs::path sparse_path = dir / "sparse";
    const fs::path dense_path = dir / "dense";
    { std::ofstream(sparse_path).close(); }
    // Resizing writes no data, so the 8 MiB (8 << 20 bytes) is left as a hole.
    fs::resize_file(sparse_path, 8 << 20);
    {
        std::ofstream out(dense_path, std::ios::binary);
        // All of the 64 KiB (64 << 10 = 65536 bytes) is written, so the file is expected to hold
        // no holes.
        const std::string block(64 << 10, 'x');
        out << block;
    }
    bool sparse = false;
    std::string error;
    ASSERT_TRUE(ks_utils_common::is_sparse_file(sparse_path.string(), sparse, error)) << error;
    EXPECT_TRUE(sparse);
    ASSERT_TRUE(ks_utils_common::is_sparse_file(dense_path.string(), sparse, error)) << error;
    EXPECT_FALSE(sparse);

    // For a missing file the call fails, and error holds the system message for ENOENT.
    EXPECT_FALSE(ks_utils_common::is_sparse_file((dir / "missing").string(), sparse, error));
    EXPECT_EQ(error, "No such file or directory");
}
