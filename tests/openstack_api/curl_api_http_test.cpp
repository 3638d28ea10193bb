// The client against the fake cloud over plain HTTP: login, requests, token
// refresh and every kind of bad answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>

#include "openstack_api/curl_api.h"
#include "openstack_api/fake_cloud_fixture.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/log_capture.h"
#include "openstack_api/redirect_policy.h"
#include "openstack_api/test_samples.h"
#include "utils/time_stamps.h"

namespace json = boost::json;
using kestrel::openstack::DELETE;
using kestrel::openstack::GET;
using kestrel::openstack::POST;
using kestrel::openstack::RequestType;

namespace {

// This is the prefix of login error lines. Tests append the message after it.
constexpr const char* login_sig = "Error: int curlAPI::login(bool)";

// Recorded headers are [name, value] pairs. Names are compared without regard to case and the
// first match wins. A missing header gives "<absent>", which tests compare against.
std::string header(const json::value& request, const std::string& name) {
    for (const auto& pair : request.at("headers").as_array()) {
        const auto& entry = pair.as_array();
        if (boost::algorithm::iequals(std::string(entry.at(0).as_string()), name)) {
            return std::string(entry.at(1).as_string());
        }
    }
    return "<absent>";
}

// One fake cloud serves the whole suite and is reset before each test. Every test gets fresh
// settings that point at it.
class CurlApiHttp : public ::testing::Test {
protected:
    // The fake cloud is created once before the first test and destroyed after the last.
    static void SetUpTestSuite() { cloud_ = std::make_unique<kestrel_test::FakeCloud>(); }
    static void TearDownTestSuite() { cloud_.reset(); }
    void SetUp() override {
        // Resetting clears the requests, faults and objects left by the previous test.
        cloud_->reset();
        settings_ = cloud_->make_conf();
    }
    // Whatever a test did and however it failed, no credential reached the log.
    void TearDown() override {
        // The credentials from the settings and any tokens a test handed in count as secrets.
        // first_leak returns an empty string when none of them shows in the captured log.
        std::vector<std::string> secrets = kestrel_test::secrets_of(settings_);
        secrets.insert(secrets.end(), injected_.begin(), injected_.end());
        EXPECT_EQ(log_.first_leak(secrets), "");
    }

    // Logged requests whose path ends with `suffix`.
    std::vector<json::value> requests_to(const std::string& suffix) {
        // Every recorded request whose path ends with the suffix is kept, in recorded order.
        std::vector<json::value> found;
        for (const auto& r : cloud_->requests()) {
            if (std::string(r.at("path").as_string()).ends_with(suffix)) found.push_back(r);
        }
        return found;
    }

    std::string servers_url() const { return settings_.compute_url + "/servers"; }

    static std::unique_ptr<kestrel_test::FakeCloud> cloud_;
    conf settings_;
    std::vector<std::string> injected_;  ///< tokens a test hands in itself
    kestrel_test::LogCapture log_;
};

std::unique_ptr<kestrel_test::FakeCloud> CurlApiHttp::cloud_;

TEST_F(CurlApiHttp, LoginScopesUserAndAdminTokens) {
    struct Case {
        const char* what;
        bool admin;
        std::string region, project_name, project_domain;
        std::string user, project;  // empty: the service refuses the scope
    };
    const std::vector<Case> cases{
        {"user", false, "", "", "", "demo", "demo"},
        {"user with region", false, "RegionOne", "", "", "demo", "demo"},
        {"admin on the project id", true, "", "", "", "admin", "demo"},
        {"admin on a project name and domain", true, "", "admin", "Default", "admin", "admin"},
        {"admin on a project name without its domain", true, "", "admin", "", "", ""},
    };
    for (const auto& c : cases) {
        cloud_->control("DELETE", "/_fake/requests");
        // settings_ carries over between cases, so every case sets all three values, even empty
        // ones.
        settings_.region = c.region;
        settings_.admin_project_name = c.project_name;
        settings_.admin_project_domain_name = c.project_domain;
        curlAPI api(settings_);
        // before is taken just ahead of login. The new token's expiry should fall about 3600
        // seconds after it, give or take 5.
        const long before = kestrel_common::get_currect_time_utc();
        if (c.user.empty()) {
            EXPECT_EQ(api.login(c.admin), 2) << c.what;
            EXPECT_TRUE(api.admin_token.empty());
            continue;
        }
        ASSERT_EQ(api.login(c.admin), 0) << c.what << "\n" << log_.dump();
        const std::string& token = c.admin ? api.admin_token : api.user_token;
        const std::time_t expires = c.admin ? api.admin_token_expires : api.user_token_expires;
        EXPECT_FALSE(token.empty());
        EXPECT_NEAR(static_cast<double>(expires - before), 3600.0, 5.0) << c.what;

        // The token is the one the cloud issued: it opens the compute API.
        std::string response;
        // The fifth argument picks the admin token and the last one asks for an authenticated
        // request. This call therefore uses the token the login just stored.
        ASSERT_EQ(api.process_curl_api_request(servers_url(), GET, response, "", c.admin, true), 0);
        EXPECT_EQ(api.http_code, 200) << c.what << ": " << response;
        const auto used = requests_to("/servers");
        ASSERT_EQ(used.size(), 1U);
        // The fake cloud records which user and project the used token belongs to. The expected
        // pair shows how the scope came out.
        EXPECT_EQ(used[0].at("token_user"), json::value(c.user)) << c.what;
        EXPECT_EQ(used[0].at("token_project"), json::value(c.project)) << c.what;
        // Only the explicit login reached /auth/tokens. The request reused the stored token
        // instead of logging in again.
        EXPECT_EQ(requests_to("/auth/tokens").size(), 1U) << "the stored token is reused";
    }
}

TEST_F(CurlApiHttp, EveryHeaderOrderGivesAWorkingToken) {
    // Four header orders and two letter cases give eight logins. Each order is already a JSON
    // string and is inserted into the config as it is.
    for (const char* order : {R"("token_first")", R"("vary_first")", R"("token_gap")", R"("no_vary")"}) {
        for (const char* header_case : {"canonical", "lower"}) {
            cloud_->config(std::string(R"({"header_order": )") + order + R"(, "header_case": ")" + header_case +
                           "\"}");
            curlAPI api(settings_);
            ASSERT_EQ(api.login(false), 0) << order << " " << header_case << "\n" << log_.dump();
            // The token holds no whitespace or colon. Parsing the X-Subject-Token header took just
            // the value, whatever the order and case of the headers.
            EXPECT_EQ(api.user_token.find_first_of(" \t\r\n:"), std::string::npos) << api.user_token;
            std::string response;
            ASSERT_EQ(api.process_curl_api_request(servers_url(), GET, response, "", false, true), 0);
            EXPECT_EQ(api.http_code, 200) << order << " " << header_case;
        }
    }
}

TEST_F(CurlApiHttp, RequestsCarryHeadersOnlyWhenAuthenticated) {
    curlAPI api(settings_);
    std::string response;
    // The last argument is false: the request goes out without a token, and no login happens
    // first.
    ASSERT_EQ(api.process_curl_api_request(cloud_->http_base() + "/compute/", GET, response, "", false, false), 0);
    EXPECT_EQ(api.http_code, 200);
    EXPECT_TRUE(requests_to("/auth/tokens").empty()) << "no login for an unauthenticated request";
    ASSERT_EQ(api.process_curl_api_request(servers_url(), GET, response, "", false, true), 0);

    const auto root = requests_to("/compute/");
    ASSERT_EQ(root.size(), 1U);
    EXPECT_EQ(header(root[0], "X-Auth-Token"), "<absent>");
    EXPECT_EQ(header(root[0], "Content-Type"), "<absent>");
    EXPECT_EQ(header(root[0], "Accept"), "*/*") << "libcurl's own default, not the JSON header";
    const auto servers = requests_to("/servers");
    ASSERT_EQ(servers.size(), 1U);
    EXPECT_EQ(servers[0].at("method"), "GET") << "the login inside the request must not turn it into a POST";
    // The header is present. The fake cloud records its value as "<redacted>" instead of the
    // token.
    EXPECT_EQ(header(servers[0], "X-Auth-Token"), "<redacted>");
    EXPECT_EQ(header(servers[0], "Accept"), "application/json");
    EXPECT_EQ(header(servers[0], "Content-Type"), "application/json");
}

TEST_F(CurlApiHttp, MethodsBodiesAndErrorStatuses) {
    curlAPI api(settings_);
    std::string response;
    // A 404 still returns 0. The status is read from http_code and the error body from response.
    ASSERT_EQ(api.process_curl_api_request(servers_url() + "/no-such-server", DELETE, response, "", false, true), 0);
    EXPECT_EQ(api.http_code, 404);
    EXPECT_NE(response.find("itemNotFound"), std::string::npos) << response;
    const auto deleted = requests_to("/no-such-server");
    ASSERT_EQ(deleted.size(), 1U);
    EXPECT_EQ(deleted[0].at("method"), "DELETE");
    EXPECT_EQ(deleted[0].at("body"), "");

    // The body holds an escaped quote. The fake cloud records it byte for byte as given.
    const std::string body = R"({"volume": {"size": 1, "name": "q\"uote"}})";
    ASSERT_EQ(api.process_curl_api_request(settings_.volume_url + "/volumes", POST, response, body, false, true), 0);
    EXPECT_EQ(api.http_code, 202) << response;
    const auto posted = requests_to("/volumes");
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].at("body"), json::value(body));

    // This fault answers only the next GET on /flavors, with 500 and the body "boom". Both are
    // handed back as they are.
    cloud_->fault(R"({"method": "GET", "path": "/flavors$", "status": 500, "body": "boom", "times": 1})");
    ASSERT_EQ(api.process_curl_api_request(settings_.compute_url + "/flavors", GET, response, "", false, true), 0);
    EXPECT_EQ(api.http_code, 500);
    EXPECT_EQ(response, "boom");
}

// A credential goes only where the settings point: the login and every
// request with a token take a redirect as their answer, wherever it leads.
// A second cloud records what would reach another port.
TEST_F(CurlApiHttp, CredentialsNeverFollowARedirect) {
    // A second fake cloud runs on another port. Anything a followed redirect sent there would show
    // among its requests.
    kestrel_test::FakeCloud elsewhere;
    const std::string other = elsewhere.http_base();
    const std::string same = cloud_->http_base();
    struct Case {
        const char* what;
        bool login;
        RequestType type;
        const char* path;  // the fault's regex, and the request's path after the compute URL
        int status;
        std::string location;
    };
    const std::vector<Case> cases{
        {"login 307 to another port", true, POST, "/auth/tokens$", 307, other + "/identity/v3/auth/tokens"},
        {"login 308 within the origin", true, POST, "/auth/tokens$", 308, same + "/v3/auth/tokens"},
        {"listing 302 to another port", false, GET, "/servers/detail$", 302, other + "/compute/v2.1/servers/detail"},
        {"listing 301 within the origin", false, GET, "/servers/detail$", 301, same + "/compute/v2.1/flavors"},
        {"creation 307 to another port", false, POST, "/os-keypairs$", 307, other + "/compute/v2.1/os-keypairs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a clean cloud and a clean log, so checks only see the current
        // case.
        cloud_->reset();
        log_.clear();
        curlAPI api(settings_);
        if (!c.login) {
            // Cases that are not logins first log in normally. The redirect then meets the request
            // itself rather than the login inside it.
            ASSERT_EQ(api.login(false), 0) << log_.dump();
        }
        // Clearing the request log here keeps the login's request out of the count of one below.
        cloud_->control("DELETE", "/_fake/requests");
        // The fault redirects once, for the case's method and path, to the case's Location.
        cloud_->fault(json::serialize(json::object{{"method", c.type == POST ? "POST" : "GET"},
                                                   {"path", c.path},
                                                   {"status", c.status},
                                                   {"headers", {{"Location", c.location}}},
                                                   {"times", 1}}));
        if (c.login) {
            EXPECT_EQ(api.login(false), 2);
            EXPECT_TRUE(api.user_token.empty());
            EXPECT_TRUE(log_.contains("Warning: int curlAPI::login(bool): the redirect to '" + c.location +
                                      "' is not followed: the login carries the password"))
                << log_.dump();
        } else {
            std::string response;
            // The trailing "$" of the fault's pattern is dropped to get the real path:
            // "/servers/detail$" becomes "/servers/detail".
            const std::string path = std::string(c.path).substr(0, std::string(c.path).size() - 1);
            // A body goes along even with a GET. The redirect status itself comes back as the
            // answer, and the call returns 0.
            ASSERT_EQ(api.process_curl_api_request(settings_.compute_url + path, c.type, response,
                                                   R"({"keypair": {"name": "k"}})", false, true),
                      0);
            EXPECT_EQ(api.http_code, c.status);
            EXPECT_TRUE(log_.contains("' is not followed: the request carries a token or a body")) << log_.dump();
        }
        // The other cloud received nothing, not even the password or token the redirect would have
        // carried.
        EXPECT_TRUE(elsewhere.requests().empty()) << json::serialize(elsewhere.requests());
        // Exactly one request reached this cloud: the one that was redirected.
        EXPECT_EQ(cloud_->requests().size(), 1U) << "only the redirected request itself\n"
                                                  << json::serialize(cloud_->requests());
    }
}

// Version discovery carries nothing secret and may follow a redirect, but
// only within the origin it asked, and not for ever.
TEST_F(CurlApiHttp, VersionDiscoveryFollowsRedirectsOnlyWithinItsOrigin) {
    kestrel_test::FakeCloud elsewhere;
    curlAPI api(settings_);
    std::string version;
    // Version discovery of the identity URL follows the service's own answer within the origin and
    // reads "v3.14".
    ASSERT_EQ(api.get_api_version(settings_.identity_url, version, nullptr), 0) << log_.dump();
    EXPECT_EQ(version, "v3.14");
    EXPECT_EQ(requests_to("/v3/").size(), 1U) << "Keystone's 300 leads to its v3 document";

    // The root redirects once to the other cloud. Discovery does not follow it and returns 2.
    cloud_->fault(json::serialize(json::object{
        {"method", "GET"}, {"path", "^/$"}, {"status", 302}, {"headers", {{"Location", elsewhere.http_base() + "/"}}}}));
    // version is reset to empty inside the argument list, before the call.
    EXPECT_EQ(api.get_api_version(settings_.identity_url, version = "", nullptr), 2);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(log_.contains("the redirect to '" + elsewhere.http_base() + "/' is not followed: "
                              "another scheme, host or port"))
        << log_.dump();

    // The path redirects to itself on every request, because times is -1.
    cloud_->fault(json::serialize(json::object{{"method", "GET"},
                                               {"path", "^/loop$"},
                                               {"status", 302},
                                               {"headers", {{"Location", "/loop"}}},
                                               {"times", -1}}));
    std::string response;
    ASSERT_EQ(api.process_curl_api_request(cloud_->http_base() + "/loop", GET, response, "", false, false), 0);
    EXPECT_EQ(api.http_code, 302);
    // With a redirect limit of N, the first request and N followed redirects make N+1 requests.
    // The last 302 is returned as the answer.
    EXPECT_EQ(requests_to("/loop").size(), static_cast<std::size_t>(kestrel::openstack::max_redirects) + 1);
    EXPECT_TRUE(log_.contains("is not followed: too many redirects")) << log_.dump();
}

TEST_F(CurlApiHttp, TokenIsRenewedTwoMinutesBeforeItExpires) {
    // Issued for 100 seconds: within the margin at once, so the next request logs in again.
    cloud_->config(R"({"token_lifetime": 100})");
    curlAPI api(settings_);
    ASSERT_EQ(api.login(false), 0);
    const std::string first = api.user_token;
    std::string response;
    ASSERT_EQ(api.process_curl_api_request(servers_url(), GET, response, "", false, true), 0);
    EXPECT_EQ(api.http_code, 200);
    // Two logins: the explicit one and the renewal inside the request. The renewal replaced the
    // token.
    EXPECT_EQ(requests_to("/auth/tokens").size(), 2U);
    EXPECT_NE(api.user_token, first);
    EXPECT_TRUE(log_.contains("Debug: Empty user token to request the new one")) << log_.dump();

    // 121 seconds ahead the token stays. Start at the top of a second so the
    // clock cannot tick between setting the expiry and the request's check.
    cloud_->config(R"({"token_lifetime": 3600})");
    ASSERT_EQ(api.login(false), 0);
    // Waits for the clock to tick, so the expiry set next and the request's check fall in the same
    // second.
    const long start = kestrel_common::get_currect_time_utc();
    while (kestrel_common::get_currect_time_utc() == start) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An expiry 121 seconds ahead is one second beyond the 120-second margin, so the token is
    // kept.
    api.user_token_expires = kestrel_common::get_currect_time_utc() + 121;
    cloud_->control("DELETE", "/_fake/requests");
    log_.clear();
    ASSERT_EQ(api.process_curl_api_request(servers_url(), GET, response, "", false, true), 0);
    EXPECT_EQ(api.http_code, 200);
    EXPECT_TRUE(requests_to("/auth/tokens").empty());
    EXPECT_FALSE(log_.contains("Empty user token")) << log_.dump();
}

TEST_F(CurlApiHttp, FailedLoginLeavesAnEmptyTokenAndTheServiceSays401) {
    settings_.password = R"(wrong "pass\word)";  // still a valid body: the service judges it
    curlAPI api(settings_);
    EXPECT_EQ(api.login(false), 2);
    EXPECT_TRUE(log_.contains(std::string(login_sig) +
                              ": unable to get authentication token, got http code: 401, response from the server: "))
        << log_.dump();
    std::string response;
    // The request still goes out and returns 0, with the service's 401 in http_code. The user
    // token stays empty after the failed login inside it.
    ASSERT_EQ(api.process_curl_api_request(servers_url(), GET, response, "", false, true), 0);
    EXPECT_EQ(api.http_code, 401);
    EXPECT_TRUE(api.user_token.empty());
}

TEST_F(CurlApiHttp, BadTokenAnswersFailTheLogin) {
    // This body is a valid token answer. Each case breaks either the status, the token header or
    // the body.
    const std::string good_body =
        R"({"token": {"expires_at": "2099-01-01T00:00:00.000000Z", "methods": ["password"]}})";
    struct Case {
        int status;
        bool with_token;
        std::string body;
        std::string message;
    };
    // The first case shows that a good body with status 200 is refused: this login accepts 201.
    const std::vector<Case> cases{
        {200, true, good_body, ": unable to get authentication token, got http code: 200"},
        {201, false, good_body, ": can't get token from the server response"},
        {201, true, "", ": unable to find start of json data in server response"},
        {201, true, R"(["token"])", ": unable to find start of json data in server response"},
        {201, true, R"({"error": {"token": 1}})", ": json parsing failed: "},  // parsed from the match on
        {201, true, R"({"token": {"expires_at": )", ": json parsing failed: "},
        {201, true, R"({"token": 5})", ": token is not an object"},
        {201, true, R"({"token": {}})", ": token object doesn't contain expires_at field"},
        {201, true, R"({"token": {"expires_at": 1893456000}})", ": expires_at is not a string"},
        {201, true, R"({"token": {"expires_at": "2099-01-01T00:00:00.578887Z"}})",
         ": unable to parse datetime: '2099-01-01T00:00:00.578887Z'"},
        {201, true, R"({"token": {"expires_at": null}})", ": expires_at is not a string"},
    };
    // The served token and the preset token count as secrets. TearDown then checks that neither
    // reached the log.
    injected_ = {"injected-token-123", "previous-token-456"};
    for (const auto& c : cases) {
        cloud_->control("DELETE", "/_fake/fault");
        json::object fault{{"method", "POST"}, {"path", "/auth/tokens$"}, {"status", c.status}, {"body", c.body}};
        if (c.with_token) fault["headers"] = json::object{{"X-Subject-Token", "injected-token-123"}};
        cloud_->fault(json::serialize(fault));
        log_.clear();
        curlAPI api(settings_);
        // A preset token and expiry show that a failed login leaves both exactly as they were.
        api.user_token = "previous-token-456";
        api.user_token_expires = 42;
        EXPECT_EQ(api.login(false), 2) << c.body;
        EXPECT_EQ(api.user_token, "previous-token-456");
        EXPECT_EQ(api.user_token_expires, 42);
        EXPECT_TRUE(log_.contains(c.message)) << c.body << "\n" << log_.dump();
    }
}

TEST_F(CurlApiHttp, TransferFailuresThrowFromRequestsAndFailTheLogin) {
    // Connection refused: a port nobody listens on after the fake cloud closed it.
    conf closed = settings_;
    {
        kestrel_test::FakeCloud other;
        closed.identity_url = other.http_base() + "/identity/v3";
        closed.compute_url = other.http_base() + "/compute/v2.1";
    }
    curlAPI refused(closed);
    std::string response;
    // A refused transfer throws std::runtime_error from the request. login catches it, returns 2
    // and logs "exception:".
    EXPECT_THROW((void)refused.process_curl_api_request(closed.compute_url + "/", GET, response, "", false, false),
                 std::runtime_error);
    EXPECT_EQ(refused.login(false), 2);
    EXPECT_TRUE(log_.contains(std::string(login_sig) + ": exception:")) << log_.dump();

    // Time-out: the service answers after the client's limit.
    settings_.timeout = 1;
    cloud_->fault(R"({"path": "/compute/v2.1/flavors$", "delay": 3, "status": 200, "times": 1})");
    cloud_->fault(R"({"path": "/auth/tokens$", "delay": 3, "status": 201, "times": 1})");
    curlAPI slow(settings_);
    // A token set in advance lets the request go out without logging in first. That token is added
    // to the secrets TearDown checks.
    slow.user_token = "slow-token-789";
    injected_ = {slow.user_token};
    try {
        (void)slow.process_curl_api_request(settings_.compute_url + "/flavors", GET, response, "", false, true);
        ADD_FAILURE() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
    }
    log_.clear();
    EXPECT_EQ(slow.login(false), 2);
    EXPECT_TRUE(log_.contains(std::string(login_sig) + ": exception:Timeout")) << log_.dump();
}

TEST_F(CurlApiHttp, OversizedAnswersAreRefused) {
    // 300 000 bytes exceed the limit of 100 000 set below but fit under the later limit of 1 000
    // 000.
    const std::string big(300'000, 'x');
    // The fault answers the root and "/compute/" every time, because times is -1, so discovery
    // meets it too.
    cloud_->fault(json::serialize(json::object{{"path", "^/(compute/)?$"}, {"status", 200}, {"body", big}, {"times", -1}}));
    cloud_->fault(json::serialize(json::object{{"path", "/auth/tokens$"},
                                               {"status", 201},
                                               {"body", big},
                                               {"headers", {{"X-Subject-Token", "t"}}},
                                               {"times", -1}}));
    curlAPI api(settings_);
    api.max_response_size = 100'000;
    std::string response;
    EXPECT_THROW((void)api.process_curl_api_request(cloud_->http_base() + "/compute/", GET, response, "", false, false),
                 std::runtime_error);
    std::string version;
    // get_api_version catches the size error, returns 2 and logs the limit. login fails the same
    // way against the oversized token answer.
    EXPECT_EQ(api.get_api_version(settings_.compute_url, version, nullptr), 2);
    EXPECT_TRUE(log_.contains(": exception:response larger than 100000 bytes")) << log_.dump();
    EXPECT_EQ(api.login(false), 2);

    api.max_response_size = 1'000'000;  // the same answer fits under a larger limit
    EXPECT_EQ(api.process_curl_api_request(cloud_->http_base() + "/compute/", GET, response, "", false, false), 0);
    EXPECT_EQ(response.size(), big.size());
}

TEST_F(CurlApiHttp, DiscoversTheVersionsOfTheFakeServices) {
    curlAPI api(settings_);
    std::string version, root;
    // The root argument receives the base URL of the service that answered.
    ASSERT_EQ(api.get_api_version(settings_.identity_url, version, &root), 0) << log_.dump();
    EXPECT_EQ(root, cloud_->http_base());
    EXPECT_EQ(version, "v3.14");

    // The config switches which root document the fake cloud serves. This lets the compute and
    // volume versions be discovered too.
    cloud_->config(R"({"root_document": "compute"})");
    ASSERT_EQ(api.get_api_version(settings_.compute_url, version = "", nullptr), 0) << log_.dump();
    EXPECT_EQ(version, "2.93");
    cloud_->config(R"({"root_document": "volume"})");
    ASSERT_EQ(api.get_api_version(settings_.volume_url, version = "", nullptr), 0) << log_.dump();
    EXPECT_EQ(version, "3.70");

    // A root that answers 404 cannot be parsed, so discovery returns 2.
    cloud_->config(R"({"root_document": "404"})");
    EXPECT_EQ(api.get_api_version(settings_.volume_url, version = "", nullptr), 2);
    EXPECT_TRUE(log_.contains(": Error parsing result. Result:")) << log_.dump();
}

TEST_F(CurlApiHttp, VerboseTraceNeverShowsSecrets) {
    settings_.curl_verbose = true;
    curlAPI api(settings_);
    // The verbose trace goes to stderr and is captured until GetCapturedStderr. The asserts come
    // after that call, so a failing assert cannot leave stderr captured.
    testing::internal::CaptureStderr();
    const int login = api.login(false);
    std::string response;
    const int request = api.process_curl_api_request(servers_url(), GET, response, "", false, true);
    const std::string body = R"({"volume": {"size": 1, "name": "traced"}})";
    const int post = api.process_curl_api_request(settings_.volume_url + "/volumes", POST, response, body, false, true);
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_EQ(login, 0);
    ASSERT_EQ(request, 0);
    ASSERT_EQ(post, 0);
    EXPECT_TRUE(log_.contains("Info: : POST BODY: '" + body + "'")) << log_.dump();
    const std::string token = api.user_token;

    // Both token headers show up in the trace with their values masked as XXX.
    EXPECT_NE(trace.find("X-Auth-Token: XXX"), std::string::npos) << trace;
    EXPECT_NE(trace.find("X-Subject-Token: XXX"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(token), std::string::npos);
    EXPECT_EQ(trace.find(settings_.password), std::string::npos);
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find(settings_.password), std::string::npos) << line;
        EXPECT_EQ(line.find("X-Auth-Token:"), std::string::npos) << "request headers stay out of the log: " << line;
    }
    // The login body is logged with the password member masked.
    EXPECT_TRUE(log_.contains(R"("password": "XXX"})")) << log_.dump();
    EXPECT_TRUE(log_.contains("Info: : URL: " + servers_url())) << log_.dump();
    EXPECT_TRUE(log_.contains("Info: : HTTP Code: 200, Server response: '{")) << log_.dump();
}

// Nova answers a server creation with the new server's password: the
// verbose log shows the answer with that value masked.
TEST_F(CurlApiHttp, VerboseAnswerNeverShowsTheServersPassword) {
    settings_.curl_verbose = true;
    cloud_->fault(json::serialize(json::object{{"method", "POST"},
                                               {"path", "/servers$"},
                                               {"status", 202},
                                               {"body", kestrel_test::sample("compute/servers/server-create-resp.json")},
                                               {"times", 1}}));
    injected_ = {"6NpUwoz2QDRN"};  // the sample's adminPass
    curlAPI api(settings_);
    std::string response;
    testing::internal::CaptureStderr();
    const int rc = api.process_curl_api_request(settings_.compute_url + "/servers", POST, response, "{}", false, true);
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    EXPECT_NE(response.find("6NpUwoz2QDRN"), std::string::npos) << "the caller gets the answer whole";
    // The log shows the creation answer with the password value masked.
    EXPECT_TRUE(log_.contains(R"("adminPass": "XXX")")) << log_.dump();
    EXPECT_EQ(trace.find("6NpUwoz2QDRN"), std::string::npos) << trace;
}

// The body holds the password JSON-escaped: a quote, a backslash or a tab in
// it must not let the password through the verbose log, for either login.
TEST_F(CurlApiHttp, VerboseLoginBodyNeverShowsAnEscapedPassword) {
    // Each password holds a character that JSON escapes. Each one is tried for both the user login
    // and the admin login.
    for (const std::string password : {"pa\"ss", "pa\\ss", "pa\tss", "\"\\\t"}) {
        for (const bool admin : {false, true}) {
            SCOPED_TRACE(kestrel::openstack::json_string_literal(password) + (admin ? " admin" : " user"));
            conf settings = settings_;
            settings.curl_verbose = true;
            (admin ? settings.admin_password : settings.password) = password;
            std::string escaped = kestrel::openstack::json_string_literal(password);
            // This is the escaped form that sits inside the request body. The password pa"ss
            // becomes pa\"ss once the surrounding quotes are removed.
            escaped = escaped.substr(1, escaped.size() - 2);  // without its quotes
            log_.clear();
            curlAPI api(settings);
            testing::internal::CaptureStderr();
            (void)api.login(admin);  // refused: the cloud knows other passwords
            const std::string trace = testing::internal::GetCapturedStderr();

            EXPECT_TRUE(log_.contains(R"("password": "XXX"})")) << log_.dump();
            for (const auto& line : log_.lines()) {
                EXPECT_EQ(line.find(password), std::string::npos) << line;
                EXPECT_EQ(line.find(escaped), std::string::npos) << line;
            }
            EXPECT_EQ(trace.find(escaped), std::string::npos) << trace;
        }
    }
}

}  // namespace
