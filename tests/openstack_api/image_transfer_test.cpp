// Streamed image data against the fake cloud: the download checks length and
// hash and keeps nothing that failed; the upload sends the file as it is.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json.hpp>

#include "openstack_api/curl_api.h"
#include "openstack_api/fake_cloud_fixture.h"
#include "openstack_api/image_transfer.h"
#include "openstack_api/log_capture.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using kestrel::openstack::download_to_file;
using kestrel::openstack::ExpectedBody;
using kestrel::openstack::upload_from_file;

namespace {

constexpr const char* sig = "transfer";

class ImageTransfer : public ::testing::Test {
protected:
    // One fake cloud serves the whole suite. SetUp resets it so each test starts from the default
    // seed with no faults.
    static void SetUpTestSuite() { cloud_ = std::make_unique<kestrel_test::FakeCloud>(); }
    static void TearDownTestSuite() { cloud_.reset(); }
    void SetUp() override {
        cloud_->reset();
        settings_ = cloud_->make_conf();
        settings_.image_url = cloud_->http_base() + "/image";
        // The directory name carries the process id so concurrent test processes do not share it.
        dir_ = fs::temp_directory_path() / ("image_transfer_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Bytes that are not all alike, over several reads of libcurl's buffer.
        for (int i = 0; i < 100000; ++i) bytes_ += static_cast<char>((i * 7 + i / 251) & 0xff);
        write(dir_ / "source", bytes_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        // first_leak returns an empty string when no secret of the settings appears in the
        // captured log.
        EXPECT_EQ(log_.first_leak(kestrel_test::secrets_of(settings_)), "");
    }

    static void write(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Seeds an active image holding the source bytes; its state entry.
    json::object seed_image() {
        // The source path is JSON-serialized so any quotes or backslashes in it stay valid JSON.
        // The seeded image's entry is read back from /_fake/state.
        const auto seeded = cloud_->control(
            "POST", "/_fake/seed",
            R"({"images": [{"name": "disk", "disk_format": "raw", "container_format": "bare", "project": "demo",
                "data_file": )" + json::serialize(json::value((dir_ / "source").string())) + "}]}");
        return image(std::string(seeded.at("images").at(0).as_string()));
    }
    // Returns an empty object when no image in the state has this id.
    json::object image(const std::string& id) {
        const auto state = cloud_->control("GET", "/_fake/state");
        for (const auto& item : state.at("images").as_array()) {
            if (item.at("id").as_string() == id) return item.as_object();
        }
        return {};
    }
    std::string file_url(const json::object& image) const {
        return settings_.image_url + "/v2/images/" + std::string(image.at("id").as_string()) + "/file";
    }
    // Algorithm, hex digest and size as the cloud recorded them for the image.
    static ExpectedBody sha512_of(const json::object& image) {
        return {"sha512", std::string(image.at("os_hash_value").as_string()), image.at("size").as_int64()};
    }

    static std::unique_ptr<kestrel_test::FakeCloud> cloud_;
    conf settings_;
    fs::path dir_;
    std::string bytes_;
    kestrel_test::LogCapture log_;
};

std::unique_ptr<kestrel_test::FakeCloud> ImageTransfer::cloud_;

TEST_F(ImageTransfer, DownloadKeepsVerifiedBytesOnly) {
    const auto seeded = seed_image();
    const std::string md5(seeded.at("checksum").as_string());
    // Result 0 means verified and kept. Result 6 means a local check failed: wrong hash, unknown
    // algorithm, cut body, or short length. Result 2 means the service refused. A size of -1 means
    // the length is not checked.
    struct Case {
        const char* what;
        ExpectedBody expected;
        const char* fault;
        int result;
        const char* logged;
    } cases[] = {
        {"sha512", sha512_of(seeded), nullptr, 0, ""},
        {"md5 in capitals, no size", {"md5", boost::to_upper_copy(md5), -1}, nullptr, 0, ""},
        {"no hash", {"", "", -1}, nullptr, 0, ""},
        {"wrong hash", {"sha256", std::string(64, '0'), -1}, nullptr, 6, "sha256 of the data of"},
        {"unknown algorithm", {"crc32", "0", -1}, nullptr, 6, "hash algorithm 'crc32' cannot be verified"},
        {"cut short", sha512_of(seeded), R"({"method": "GET", "path": "/file$", "cut": true})", 6, "failed:"},
        {"shorter than the image", {"", "", static_cast<std::int64_t>(bytes_.size() + 1)}, nullptr, 6,
         "bytes, expected"},
        {"refused", sha512_of(seeded), R"({"method": "GET", "path": "/file$", "status": 503, "body": "busy"})", 2,
         "got http code: 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault != nullptr) cloud_->fault(c.fault);
        curlAPI client(settings_);
        const fs::path target = dir_ / "disk";
        EXPECT_EQ(download_to_file(client, sig, file_url(seeded), target.string(), c.expected), c.result);
        // Kept data equals the source exactly and is readable by its owner only.
        if (c.result == 0) {
            EXPECT_EQ(read(target), bytes_);
            struct stat status {};
            ASSERT_EQ(::stat(target.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0600u);
        } else {
            // Every failure leaves no file at the target.
            EXPECT_FALSE(fs::exists(target));
            EXPECT_TRUE(log_.contains(c.logged)) << log_.dump();
        }
        // Removed so the next case downloads into a path that does not exist.
        fs::remove(target);
    }
}

TEST_F(ImageTransfer, DownloadNeverWritesThroughAnExistingPath) {
    const auto seeded = seed_image();
    curlAPI client(settings_);
    write(dir_ / "victim", "keep");
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    // An existing file and a symlink to it are both refused with 6. The file keeps its content,
    // and the link stays a link.
    for (const char* name : {"victim", "link"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(download_to_file(client, sig, file_url(seeded), (dir_ / name).string(), sha512_of(seeded)), 6);
        EXPECT_EQ(read(dir_ / "victim"), "keep");
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
}

TEST_F(ImageTransfer, RevokedTokenIsRenewedOnce) {
    const auto seeded = seed_image();
    curlAPI client(settings_);
    // An expiry of 0 with a revoked token: the download succeeds after the token is renewed, so
    // the token changes.
    client.user_token = "revoked-token";
    client.user_token_expires = 0;
    EXPECT_EQ(download_to_file(client, sig, file_url(seeded), (dir_ / "disk").string(), sha512_of(seeded)), 0);
    EXPECT_EQ(read(dir_ / "disk"), bytes_);
    EXPECT_NE(client.user_token, "revoked-token");
}

TEST_F(ImageTransfer, UploadSendsTheFile) {
    curlAPI client(settings_);
    std::string response;
    // Creates an empty image record whose id names the upload URL.
    ASSERT_EQ(client.process_curl_api_request(settings_.image_url + "/v2/images", kestrel::openstack::POST, response,
                                              R"({"name": "up", "disk_format": "raw", "container_format": "bare"})",
                                              false, true),
              0);
    const std::string id(json::parse(response).at("id").as_string());
    const std::string url = settings_.image_url + "/v2/images/" + id + "/file";
    // The upload's 401 triggers a renewal, after which the file is sent.
    client.user_token = "revoked-token";  // renewed on the way
    EXPECT_EQ(upload_from_file(client, sig, url, (dir_ / "source").string()), 0);
    const auto uploaded = image(id);
    EXPECT_EQ(uploaded.at("status").as_string(), "active");
    EXPECT_EQ(uploaded.at("size").as_int64(), static_cast<std::int64_t>(bytes_.size()));
    EXPECT_EQ(read(std::string(uploaded.at("data_file").as_string())), bytes_);

    // A missing source or a directory fails locally with 6. A second upload to the image, now
    // active, gets 409 and returns 2.
    EXPECT_EQ(upload_from_file(client, sig, url, (dir_ / "missing").string()), 6);
    EXPECT_EQ(upload_from_file(client, sig, url, dir_.string()), 6);
    EXPECT_EQ(upload_from_file(client, sig, url, (dir_ / "source").string()), 2);  // no longer queued: 409
    EXPECT_TRUE(log_.contains("got http code: 409")) << log_.dump();
}

}  // namespace
