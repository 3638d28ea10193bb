// The client's identity against the fake cloud: application credentials,
// endpoints from the catalog, a token renewed after a 401, retries of a busy
// service and the token cache across clients.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/ops_fixture.h"
#include "support/scratch_dir.h"

namespace json = boost::json;
using kestrel::openstack::GET;
using kestrel::openstack::POST;
using kestrel::openstack::Service;
using namespace std::chrono_literals;

namespace kestrel_test {
namespace {

// Fixture for the client's login and retry behaviour. The sleeper installed here only appends each
// requested wait to waits_, so the retry delays become values the tests can compare exactly.
class Identity : public CloudOps {
protected:
    // The base SetUp runs before the sleeper is replaced. The value set_sleeper returns is
    // deliberately discarded.
    void SetUp() override {
        CloudOps::SetUp();
        (void)kestrel::PollWait::set_sleeper([this](std::chrono::milliseconds wait) { waits_.push_back(wait); });
    }
    // Sends a GET with an empty body through the shared client and returns the client's result
    // code. That code is 0 even when the final answer is a 401 or 503, so callers read the status
    // from api().http_code.
    int get(const std::string& url) {
        std::string response;
        return api().process_curl_api_request(url, GET, response, "", false, true);
    }
    std::string servers_url() const { return settings_.compute_url + "/servers"; }
    /// A fault answering `times` requests matching `path` with `status`, and
    /// a Retry-After when it is not empty.
    void busy(const std::string& path, int status, int times, const std::string& retry_after = "") {
        // `path` is matched at its end (as in "/servers$"). `times` is how many requests the fault
        // answers; -1, as in the outage test, makes it answer every request.
        json::object fault{{"method", "GET"}, {"path", path}, {"status", status}, {"body", ""}, {"times", times}};
        // The Retry-After header is sent only when a value is given, so a plain 503 exercises the
        // client's own back-off schedule.
        if (!retry_after.empty()) fault["headers"] = json::object{{"Retry-After", retry_after}};
        cloud().fault(json::serialize(fault));
    }
    // Every wait the client asked the sleeper for, in call order.
    std::vector<std::chrono::milliseconds> waits_;
};

// The secret contains a quote, so the login body must JSON-escape it to match the seeded
// credential.
TEST_F(Identity, ApplicationCredentialLogsInByIdOrNameAndGivesTheCatalog) {
    const std::string demo_project = cloud().project_id("demo");
    const std::string id = std::string(
        seed(R"({"app_credentials": [{"name": "kestrel", "secret": "cred-\"secret"}]})").at("app_credentials").at(0).as_string());
    // With no project id and no password, only the credential can log in, and the body must carry
    // no scope.
    settings_.project_id.clear();
    settings_.password.clear();
    // Both service URLs are cleared so catalog_endpoint has to take them from the token's catalog.
    settings_.compute_url.clear();
    settings_.volume_url.clear();
    settings_.application_credential_secret = "cred-\"secret";
    for (bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "by name" : "by id");
        // The request log is cleared each round so last_body sees only this round's login.
        cloud().control("DELETE", "/_fake/requests");
        settings_.application_credential_id = by_name ? "" : id;
        settings_.application_credential_name = by_name ? "kestrel" : "";
        // An empty token forces a new login instead of reusing the one from the previous round.
        api().user_token.clear();
        ASSERT_EQ(api().login(false), 0) << log_.dump();
        const std::string body = last_body("POST", "/auth/tokens");
        EXPECT_NE(body.find("application_credential"), std::string::npos) << body;
        EXPECT_EQ(body.find("scope"), std::string::npos) << body;

        std::string url, error;
        ASSERT_EQ(api().catalog_endpoint(Service::block_storage, url, error), 0) << error;
        // The block-storage endpoint carries the demo project id; the compute endpoint does not.
        EXPECT_EQ(url, cloud().http_base() + "/volume/v3/" + demo_project);
        ASSERT_EQ(api().catalog_endpoint(Service::compute, url, error), 0) << error;
        EXPECT_EQ(url, cloud().http_base() + "/compute/v2.1");
        EXPECT_EQ(get(url + "/servers"), 0);
        EXPECT_EQ(api().http_code, 200);
    }
    // A wrong secret makes login return 2, and the identity service's 401 is logged.
    settings_.application_credential_secret = "wrong";
    api().user_token.clear();
    EXPECT_EQ(api().login(false), 2);
    EXPECT_TRUE(log_.contains("got http code: 401")) << log_.dump();
}

TEST_F(Identity, CatalogRegionInterfaceAndMissingService) {
    // Region and interface together pick the endpoint; the fake cloud encodes both in the URL
    // path.
    settings_.region = "RegionTwo";
    settings_.interface = "internal";
    std::string url, error;
    ASSERT_EQ(api().catalog_endpoint(Service::compute, url, error), 0) << error;
    EXPECT_EQ(url, cloud().http_base() + "/internal/region-two/compute/v2.1");

    // Both names of block storage are removed from the catalog. Clearing the token makes the next
    // lookup use the catalog of a fresh login.
    cloud().config(R"({"catalog_without": ["block-storage", "volumev3"]})");
    api().user_token.clear();
    EXPECT_EQ(api().catalog_endpoint(Service::block_storage, url, error), 2);
    EXPECT_EQ(error, "the catalog has no endpoint of service type block-storage or volumev3 with interface "
                     "internal in region RegionTwo");
}

TEST_F(Identity, A401RenewsTheTokenOnceAndRepeatsTheRequest) {
    ASSERT_EQ(get(servers_url()), 0);
    const std::string first = api().user_token;
    // Revoking every token makes the next GET answer 401. The log is then cleared so the counts
    // below cover only this request.
    cloud().control("POST", "/_fake/token", R"({"revoke_all": true})");
    cloud().control("DELETE", "/_fake/requests");
    ASSERT_EQ(get(servers_url()), 0);
    EXPECT_EQ(api().http_code, 200);
    EXPECT_NE(api().user_token, first);
    // One renewal login and two GETs: the refused one, then the repeat with the new token.
    EXPECT_EQ(requests_to("POST", "/auth/tokens").size(), 1U);
    EXPECT_EQ(requests_to("GET", "/servers").size(), 2U);

    // A second 401 is the answer, after one more login only.
    cloud().control("DELETE", "/_fake/requests");
    // Both the first GET and its repeat get 401. The second 401 is returned as the answer after
    // exactly one login, and a 401 is never waited on.
    busy("/servers$", 401, 2);
    ASSERT_EQ(get(servers_url()), 0);
    EXPECT_EQ(api().http_code, 401);
    EXPECT_EQ(requests_to("POST", "/auth/tokens").size(), 1U);
    EXPECT_EQ(requests_to("GET", "/servers").size(), 2U);
    EXPECT_TRUE(waits_.empty());
}

TEST_F(Identity, BusyServiceIsRiddenOutWithinTheBound) {
    ASSERT_EQ(api().login(false), 0);
    // The faults answer consecutive GETs. First, a 503 without Retry-After waits the first
    // back-off step, 1000 ms. Next, a 429 with "3" waits 3000 ms. Last, a 503 asking 600 s is
    // capped at 30000 ms. The fourth GET succeeds.
    busy("/servers$", 503, 1);
    busy("/servers$", 429, 1, "3");
    busy("/servers$", 503, 1, "600");  // beyond the bound: the bound
    ASSERT_EQ(get(servers_url()), 0);
    EXPECT_EQ(api().http_code, 200);
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1000ms, 3000ms, 30000ms}));
    EXPECT_TRUE(log_.contains("HTTP 429, sent again in 3000 ms")) << log_.dump();

    // A long outage: six sends, then the 503 is the answer as before.
    waits_.clear();
    cloud().control("DELETE", "/_fake/requests");
    // Every GET now gets 503. The client sends six times, with waits doubling from 1000 to 16000
    // ms between them, then returns the last 503 with result 0.
    busy("/servers$", 503, -1);
    ASSERT_EQ(get(servers_url()), 0);
    EXPECT_EQ(api().http_code, 503);
    EXPECT_EQ(requests_to("GET", "/servers").size(), 6U);
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms, 16000ms}));
}

TEST_F(Identity, ServerActionInATaskStateIsRetriedButALostCreateIsNot) {
    const std::string id = std::string(
        seed(R"({"servers": [{"name": "web", "volumes": [{"size": 1}]}]})").at("servers").at(0).as_string());
    const std::string action = settings_.compute_url + "/servers/" + id + "/action";
    // The first two POSTs to the action answer 409 with a task_state message. That conflict is
    // retried, with one wait each, and the third POST gets 202.
    serve("POST", "/action$", 409,
          R"({"conflictingRequest": {"code": 409, "message": "Cannot 'os-stop' instance while it is in task_state powering-off"}})",
          2);
    std::string response;
    ASSERT_EQ(api().process_curl_api_request(action, POST, response, R"({"os-stop": null})", false, true), 0);
    EXPECT_EQ(api().http_code, 202) << response;
    EXPECT_EQ(waits_.size(), 2U);

    // A lost answer: a read is asked again, a create is left for the caller.
    waits_.clear();
    // One GET is dropped without an answer. A read is resent after one wait and then gets 200.
    drop("GET", "/servers$", 1);
    EXPECT_EQ(get(servers_url()), 0);
    EXPECT_EQ(api().http_code, 200);
    cloud().control("DELETE", "/_fake/requests");
    // A dropped create is not resent. The client throws, exactly one POST reaches the cloud, and
    // waits_ still holds only the GET's single wait.
    drop("POST", "/volumes$", 1);
    EXPECT_THROW((void)api().process_curl_api_request(settings_.volume_url + "/volumes", POST, response,
                                                       R"({"volume": {"size": 1}})", false, true),
                 std::runtime_error);
    EXPECT_EQ(requests_to("POST", "/volumes").size(), 1U);
    EXPECT_EQ(waits_.size(), 1U);
}

TEST_F(Identity, TokenCacheSparesTheLoginOfTheNextClientAndForgetsARefusedToken) {
    ScratchDir scratch("ks_identity_cache_");
    // Every client built from these settings shares the cache directory.
    settings_.token_cache_dir = (scratch.path() / "token-cache").string();
    ASSERT_EQ(get(servers_url()), 0);
    ASSERT_EQ(requests_to("POST", "/auth/tokens").size(), 1U);

    // A new client on the same settings takes the cached token and its catalog, so it sends no
    // login.
    curlAPI next(settings_);
    std::string response;
    ASSERT_EQ(next.process_curl_api_request(servers_url(), GET, response, "", false, true), 0);
    EXPECT_EQ(next.http_code, 200);
    EXPECT_EQ(requests_to("POST", "/auth/tokens").size(), 1U) << "a warm client makes no login";
    EXPECT_EQ(next.user_token, api().user_token);

    // Revoked: the next client finds the cached token refused, logs in and
    // keeps the new one for the one after.
    cloud().control("POST", "/_fake/token", R"({"revoke_all": true})");
    curlAPI third(settings_);
    ASSERT_EQ(third.process_curl_api_request(servers_url(), GET, response, "", false, true), 0);
    EXPECT_EQ(third.http_code, 200);
    EXPECT_EQ(requests_to("POST", "/auth/tokens").size(), 2U);
    curlAPI fourth(settings_);
    ASSERT_EQ(fourth.login(false), 0);
    EXPECT_EQ(fourth.user_token, third.user_token);
    EXPECT_EQ(requests_to("POST", "/auth/tokens").size(), 2U);
}

}  // namespace
}  // namespace kestrel_test
