// TLS: the cloud's certificate is verified unless the settings explicitly
// switch verification off.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "openstack_api/curl_api.h"
#include "openstack_api/fake_cloud_fixture.h"
#include "openstack_api/log_capture.h"

using kestrel::openstack::GET;

namespace {

// The suite shares one HTTPS FakeCloud, started once because starting it spawns a process and
// builds a test CA. SetUp resets the fake's recorded state, so each test sees only its own
// requests.
class CurlApiTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cloud_ = std::make_unique<kestrel_test::FakeCloud>(true); }
    static void TearDownTestSuite() { cloud_.reset(); }
    void SetUp() override {
        cloud_->reset();
        // The settings are rebuilt after the reset. make_conf(true) points every URL at the https
        // base and sets ca_info to the fixture's CA file.
        settings_ = cloud_->make_conf(true);
    }
    // After every test, the captured log must contain none of the settings' secrets. first_leak
    // returns an empty string when it finds none.
    void TearDown() override { EXPECT_EQ(log_.first_leak(kestrel_test::secrets_of(settings_)), ""); }
    std::string servers_url() const { return settings_.compute_url + "/servers"; }

    static std::unique_ptr<kestrel_test::FakeCloud> cloud_;
    conf settings_;
    kestrel_test::LogCapture log_;
};

std::unique_ptr<kestrel_test::FakeCloud> CurlApiTls::cloud_;

// The suite CA from the settings is enough for both login variants, a compute request and version
// discovery.
TEST_F(CurlApiTls, TheCaBundleOfTheSettingsIsAccepted) {
    curlAPI api(settings_);
    ASSERT_EQ(api.login(true), 0) << log_.dump();
    ASSERT_EQ(api.login(false), 0) << log_.dump();
    std::string response;
    ASSERT_EQ(api.process_curl_api_request(servers_url(), GET, response, "", false, true), 0);
    EXPECT_EQ(api.http_code, 200);
    std::string version;
    EXPECT_EQ(api.get_api_version(settings_.identity_url, version, nullptr), 0) << log_.dump();
    EXPECT_EQ(version, "v3.14");
    // The fake records each request, and the last one must have arrived over https.
    EXPECT_EQ(cloud_->requests().back().at("scheme"), "https");
}

TEST_F(CurlApiTls, AnUnknownCaIsRefusedByDefault) {
    settings_.ca_info.clear();  // the system's store does not know the test CA
    // Clearing enable_ssl shows that this field alone does not disable verification. Only
    // ssl_verify_disabled does that, as a later test shows.
    settings_.enable_ssl = false;  // the configured value alone switches nothing off
    curlAPI api(settings_);
    // A failed handshake makes login return 2 and log the caught exception.
    EXPECT_EQ(api.login(false), 2);
    EXPECT_TRUE(log_.contains("Error: int curlAPI::login(bool): exception:")) << log_.dump();
    std::string response;
    // The token is set by hand so that the request is attempted even though login failed. The
    // transfer must then throw rather than return a code.
    api.user_token = "unverified-peer-token";
    EXPECT_THROW((void)api.process_curl_api_request(servers_url(), GET, response, "", false, true),
                 std::runtime_error);
    // An empty request record proves that the handshake was refused before any HTTP request was
    // sent.
    EXPECT_TRUE(cloud_->requests().empty()) << "nothing may reach an unverified peer";
}

// A certificate the trusted CA signed for another host name is refused
// before anything is sent: the peer is checked by name, not by CA alone.
TEST(CurlApiTlsHostName, ACertificateForAnotherNameSendsNothing) {
    kestrel_test::LogCapture log;
    // This fake has its own CA and a certificate issued only for the given name, so it cannot use
    // the shared suite cloud.
    kestrel_test::FakeCloud other(true, "DNS:other.kestrel.test");
    const conf settings = other.make_conf(true);
    curlAPI api(settings);
    EXPECT_EQ(api.login(false), 2);
    EXPECT_TRUE(log.contains("Error: int curlAPI::login(bool): exception:")) << log.dump();
    std::string response;
    api.user_token = "misnamed-peer-token";
    EXPECT_THROW((void)api.process_curl_api_request(settings.compute_url + "/servers", GET, response, "", false, true),
                 std::runtime_error);
    EXPECT_TRUE(other.requests().empty()) << "nothing may reach a peer of another name";
    // The hand-set token is added to the checked secrets because secrets_of only looks at the
    // settings.
    std::vector<std::string> secrets = kestrel_test::secrets_of(settings);
    secrets.push_back(api.user_token);
    EXPECT_EQ(log.first_leak(secrets), "");
}

// https never falls back to http, not even for version discovery, which may
// follow a redirect within its origin.
TEST_F(CurlApiTls, VersionDiscoveryNeverFollowsARedirectToHttp) {
    // The injected fault makes GET / answer 302 with a Location on the same fake's plain-http
    // port.
    cloud_->fault(R"({"method": "GET", "path": "^/$", "status": 302, "headers": {"Location": ")" + cloud_->http_base() +
                  R"(/"}})");
    curlAPI api(settings_);
    std::string version;
    EXPECT_EQ(api.get_api_version(settings_.identity_url, version, nullptr), 2);
    EXPECT_TRUE(log_.contains("the redirect to '" + cloud_->http_base() + "/' is not followed")) << log_.dump();
    // Every recorded request, the redirected one included, must be https. A single http entry
    // would mean the redirect was followed.
    for (const auto& request : cloud_->requests()) EXPECT_EQ(request.at("scheme"), "https");
}

// With ca_info cleared, this succeeds only because ssl_verify_disabled is set. The warning must
// appear exactly once across both login and the request.
TEST_F(CurlApiTls, OnlyAnExplicitSwitchTurnsVerificationOffAndThatIsWarned) {
    settings_.ca_info.clear();
    settings_.ssl_verify_disabled = true;
    curlAPI api(settings_);
    ASSERT_EQ(api.login(false), 0) << log_.dump();
    std::string response;
    ASSERT_EQ(api.process_curl_api_request(servers_url(), GET, response, "", false, true), 0);
    EXPECT_EQ(api.http_code, 200);
    EXPECT_EQ(log_.count("Warning: TLS verification is switched off"), 1) << "once per run\n" << log_.dump();
}

TEST_F(CurlApiTls, AMissingCaFileSendsNothing) {
    // The path lies inside the fixture's directory, where no file of that name is created.
    settings_.ca_info = (cloud_->dir() / "missing.pem").string();
    curlAPI api(settings_);
    EXPECT_EQ(api.login(false), 2);
    EXPECT_TRUE(log_.contains("Error: int curlAPI::login(bool): CA file " + settings_.ca_info +
                              " does not exist on Kestrel VM"))
        << log_.dump();
    // Clearing the log makes the next check see only the request's own message, not the one login
    // wrote.
    log_.clear();
    std::string response;
    // The missing CA file gives return code 2 here rather than an exception.
    EXPECT_EQ(api.process_curl_api_request(servers_url(), GET, response, "", false, false), 2);
    EXPECT_TRUE(log_.contains("process_curl_api_request(const std::string&, kestrel::openstack::RequestType, "
                              "std::string&, const std::string&, bool, bool): CA file " +
                              settings_.ca_info + " does not exist on Kestrel VM"))
        << log_.dump();
    EXPECT_TRUE(cloud_->requests().empty());
}

}  // namespace
