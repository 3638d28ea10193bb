// Version discovery: URL stripping and the root documents of the services,
// over a scripted transport.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/curl_api_base.h"
#include "openstack_api/log_capture.h"
#include "openstack_api/test_samples.h"

using namespace kestrel::openstack;
using kestrel_test::sample;

namespace {

// Answers every request with one body and records what was asked.
class ScriptedApi : public curlAPI_base {
public:
    // The body defaults to an empty JSON object, which is enough for tests that fail before or
    // during the request.
    explicit ScriptedApi(std::string body = "{}") : body_(std::move(body)) {}

    // Every discovery request is expected to be a plain GET without admin rights or a token.
    // throw_text is checked before result, and a non-zero result returns without touching
    // response. A successful answer sets http_code to 300, so the passing tests show that
    // get_api_version accepts a multiple-choice status for a root document.
    int process_curl_api_request(const std::string& url, RequestType type, std::string& response,
                                 const std::string&, bool admin, bool authenticated) override {
        urls.push_back(url);
        EXPECT_EQ(type, GET);
        EXPECT_FALSE(admin);
        EXPECT_FALSE(authenticated);
        if (throw_text) throw std::runtime_error(throw_text);
        if (result != 0) return result;
        http_code = 300;
        response = body_;
        return 0;
    }
    // The compute and volume URLs stay empty, since discovery works only from the URL it is given.
    std::string get_compute_url() const override { return {}; }
    std::string get_volume_url() const override { return {}; }

    std::vector<std::string> urls;
    int result = 0;
    const char* throw_text = nullptr;

private:
    std::string body_;
};

// Every failure these tests look for is logged with this prefix: the level followed by the full
// signature of get_api_version.
constexpr const char* signature =
    "Error: int kestrel::openstack::curlAPI_base::get_api_version(const std::string&, std::string&, std::string*)";

TEST(GetApiVersion, StripsTheUrlToTheServiceRoot) {
    const std::string project = "1bb63a105abf478ba4d6e593694495a6";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://127.0.0.1:5000/v3", "http://127.0.0.1:5000"},
        {"http://127.0.0.1:5000/v3/", "http://127.0.0.1:5000"},
        {"http://127.0.0.1:8776/v3/" + project, "http://127.0.0.1:8776"},
        {"https://cloud.example:8774/compute/v2.1", "https://cloud.example:8774"},
        {"http://cloud.example/identity/v3", "http://cloud.example/identity"},
        {"http://cloud.example/compute/v2.1/", "http://cloud.example/compute"},
        {"https://cloud.example/volume/v3/" + project, "https://cloud.example/volume"},
        // A last "/v..." part of exactly ten characters (slash added) is taken
        // for a suffix after the version: the root ends before the previous one.
        {"http://cloud.example/volume/v3/abcde", "http://cloud.example"},
    };
    // Each case expects exactly one request, to the stripped root with no trailing slash. The same
    // root is handed back through the last argument, and the version v3.14 is read from the local
    // sample.
    for (const auto& [url, root] : cases) {
        kestrel_test::LogCapture log;
        ScriptedApi api(kestrel_test::sample("local/keystone-root.json"));
        std::string version, got_root;
        EXPECT_EQ(api.get_api_version(url, version, &got_root), 0) << url << "\n" << log.dump();
        EXPECT_EQ(got_root, root) << url;
        EXPECT_EQ(api.urls, std::vector<std::string>{root}) << url;
        EXPECT_EQ(version, "v3.14");
        EXPECT_TRUE(log.contains("Debug: Processing URL: '" + url + "'")) << log.dump();
        EXPECT_TRUE(log.contains("Debug: URL to work with: " + root)) << log.dump();
    }
}

TEST(GetApiVersion, UrlWithoutVersionFailsBeforeAnyRequest) {
    kestrel_test::LogCapture log;
    ScriptedApi api;
    std::string version, root = "untouched";
    // A URL with no version part returns 2 without making any request and leaves the root argument
    // unchanged. The logged URL carries a trailing slash that the input lacks.
    EXPECT_EQ(api.get_api_version("http://cloud.example/identity", version, &root), 2);
    EXPECT_TRUE(api.urls.empty());
    EXPECT_EQ(root, "untouched");
    EXPECT_TRUE(log.contains(std::string(signature) +
                             ": unable to remove version from URL. URL http://cloud.example/identity/"))
        << log.dump();
}

TEST(GetApiVersion, ReadsTheUpstreamVersionDocuments) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"compute/versions/versions-get-resp.json", "2.104"},  // v2.0 DEPRECATED first, "version" ""
        {"compute/versions/v21-version-get-resp.json", "2.104"},
        {"volume/versions/versions-response.json", "3.71"},
        {"volume/versions/version-show-response.json", "3.71"},
        {"identity/admin/identity-versions-response.json", "v3.4"},  // both stable: the first wins
        {"identity/admin/identity-version-response.json", "v3.4"},
        {"identity/curl-examples/versions-get-resp.json", "v3.10"},
        {"local/keystone-root.json", "v3.14"},
    };
    for (const auto& [file, expected] : cases) {
        kestrel_test::LogCapture log;
        ScriptedApi api(sample(file));
        std::string version;
        // A null root pointer is accepted when only the version is wanted.
        EXPECT_EQ(api.get_api_version("http://127.0.0.1:5000/v3", version, nullptr), 0) << file << log.dump();
        EXPECT_EQ(version, expected) << file;
    }
}

TEST(GetApiVersion, PicksOnlyCurrentOrStableEntries) {
    // Only entries whose status is exactly CURRENT or stable are chosen; SUPPORTED, DEPRECATED or
    // a lower-case "current" give 2 and an empty version. An empty "version" member falls back to
    // the id, and a non-object entry such as 7 is skipped. A lone "version" object is read like a
    // list entry, while a "versions" object whose "values" array is empty also gives 2.
    const std::vector<std::tuple<std::string, int, std::string>> cases{
        {R"({"versions": [{"id": "v2.0", "status": "SUPPORTED", "version": "2.0"},
                          {"id": "v2.1", "status": "DEPRECATED", "version": "2.1"}]})", 2, ""},
        {R"({"versions": [{"id": "v3.0", "status": "current", "version": "3.0"}]})", 2, ""},  // case matters
        {R"({"versions": [{"id": "v2.1", "status": "CURRENT", "version": ""}]})", 0, "v2.1"},
        {R"({"versions": [7, {"id": "v2.1", "status": "CURRENT", "version": "2.93"}]})", 0, "2.93"},
        {R"({"version": {"id": "v3.14", "status": "stable"}})", 0, "v3.14"},
        {R"({"versions": {"values": []}})", 2, ""},
    };
    for (const auto& [body, result, expected] : cases) {
        kestrel_test::LogCapture log;
        ScriptedApi api(body);
        std::string version;
        EXPECT_EQ(api.get_api_version("http://h:1/v2.1", version, nullptr), result) << body;
        EXPECT_EQ(version, expected) << body;
    }
}

TEST(GetApiVersion, ReportsDocumentsOfTheWrongShape) {
    const std::string url = "http://h:1/v3";
    // Each shape returns 2 with the version left empty, and the logged message names the problem,
    // giving the JSON kind found (string, int64, object). A "versions" object must hold a "values"
    // array. HTML, an empty body and a top-level array are logged as parse errors, and an empty
    // object logs the URL it expected versions info for.
    const std::vector<std::pair<std::string, std::string>> cases{
        {sample("compute/errors/itemNotFound-404.json"),
         ": Response doesn't contain 'version ' or 'versions' objects"},
        {"<html>Not Found</html>", ": Error parsing result. Result:<html>Not Found</html>"},
        {"[]", ": Error parsing result. Result:[]"},
        {"", ": Error parsing result. Result:"},
        {"{}", ": json object value is empty. Expected http://h:1/v3 versions info"},
        {R"({"version": "v3"})", ": Unsupported type of 'version' object:string"},
        {R"({"version": {"id": "v3", "status": "SUPPORTED"}})", ": Unable to parse 'version' object"},
        {R"({"versions": 5})", ": Unsupported type of 'versions' object:int64"},
        {R"({"versions": {"items": []}})", "'versions' object doesn't contain 'values' object"},
        {R"({"versions": {"values": {}}})", ": Unsupported type of 'versions' 'value' object:object"},
    };
    for (const auto& [body, message] : cases) {
        kestrel_test::LogCapture log;
        ScriptedApi api(body);
        std::string version;
        EXPECT_EQ(api.get_api_version(url, version, nullptr), 2) << body;
        EXPECT_TRUE(log.contains(message)) << body << "\n" << log.dump();
        EXPECT_TRUE(version.empty());
    }
}

// Stripping happens before the request, so both a non-zero transport result and a thrown exception
// still fill the root while returning 2. The exception's text is logged after "exception:".
TEST(GetApiVersion, TransportFailuresGiveTwoAndKeepTheRoot) {
    {
        kestrel_test::LogCapture log;
        ScriptedApi api;
        api.result = 2;
        std::string version, root;
        EXPECT_EQ(api.get_api_version("http://h:5000/v3", version, &root), 2);
        EXPECT_EQ(root, "http://h:5000");
        EXPECT_TRUE(log.contains(std::string(signature) + ": Error processing api request.")) << log.dump();
    }
    {
        kestrel_test::LogCapture log;
        ScriptedApi api;
        api.throw_text = "Couldn't connect to server";
        std::string version, root;
        EXPECT_EQ(api.get_api_version("http://h:5000/v3", version, &root), 2);
        EXPECT_EQ(root, "http://h:5000");
        EXPECT_TRUE(log.contains(std::string(signature) + ": exception:Couldn't connect to server")) << log.dump();
    }
}

TEST(ParseVersionItem, FallsBackToIdAndSerialisesOtherKinds) {
    // parse_version_item returns true only when it finds a version: a non-empty "version" member
    // wins, otherwise the id is used, and a non-string id such as 3 is written out as JSON text.
    // An entry whose status is neither CURRENT nor stable, or one with no id, gives false and an
    // empty version.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"id": "v2.1", "status": "CURRENT", "version": "2.93"})", "2.93"},
        {R"({"id": "v2.0", "status": "CURRENT", "version": ""})", "v2.0"},
        {R"({"id": "v3.14", "status": "stable"})", "v3.14"},
        {R"({"id": 3, "status": "stable"})", "3"},
        {R"({"id": "v3", "status": "SUPPORTED"})", ""},
        {R"({"status": "stable"})", ""},
    };
    for (const auto& [text, expected] : cases) {
        std::string version;
        EXPECT_EQ(parse_version_item(boost::json::parse(text).as_object(), version), !expected.empty()) << text;
        EXPECT_EQ(version, expected) << text;
    }
}

}  // namespace
