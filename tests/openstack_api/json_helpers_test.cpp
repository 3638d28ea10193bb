// Parsing of bodies, error objects, quoting of optional values and look-ups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/curl_api_base.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/log_capture.h"
#include "openstack_api/test_samples.h"

namespace json = boost::json;
using namespace kestrel::openstack;
using kestrel_test::sample;

namespace {

// The base class without any transport: only its JSON helpers are used.
class NoTransport : public curlAPI_base {
public:
    int process_curl_api_request(const std::string&, RequestType, std::string&, const std::string&, bool,
                                 bool) override {
        return 2;
    }
    // Both URLs are empty; no test here builds a request from them.
    std::string get_compute_url() const override { return {}; }
    std::string get_volume_url() const override { return {}; }
};

// Only text that parses to a JSON object returns 0 without logging; anything else returns 12 with
// exactly one log line that starts with the function's signature and contains the case's message.
TEST(ParseResultString, AcceptsOnlyObjects) {
    struct Case {
        std::string text;
        int result;
        std::string message;
    };
    // Thirty-three nested arrays inside the object's member go past the depth limit of 32 given in
    // the case, so even balanced brackets fail to parse.
    std::string deep(33, '[');
    deep += std::string(33, ']');
    const std::vector<Case> cases{
        {R"({"a": 1})", 0, ""},
        {"[]", 12, ": json value is not an object"},
        {"42", 12, ": json value is not an object"},
        {R"("text")", 12, ": json value is not an object"},
        {"", 12, ": json parsing failed: "},
        {R"({"a": )", 12, ": json parsing failed: "},
        {R"({"a": 1} trailing)", 12, ": json parsing failed: "},
        {"{\"a\":" + deep + "}", 12, ": json parsing failed: "},  // deeper than 32
    };
    // Each case opens its own LogCapture, so the one-line count never includes lines from an
    // earlier case.
    for (const auto& c : cases) {
        kestrel_test::LogCapture log;
        json::value value;
        EXPECT_EQ(parse_result_string(c.text, value), c.result) << c.text;
        if (c.message.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            ASSERT_EQ(log.lines().size(), 1U) << c.text << "\n" << log.dump();
            // rfind with position 0 can only match at the start, so this checks that the line
            // begins with the error prefix and signature.
            EXPECT_EQ(log.lines()[0].rfind("Error: int kestrel::openstack::parse_result_string(", 0), 0U);
            EXPECT_NE(log.lines()[0].find(c.message), std::string::npos) << log.dump();
        }
    }
}

// Shows the two failure kinds differ for the caller: a syntax error leaves value untouched, while
// valid JSON that is not an object is still stored in value even though 12 is returned.
TEST(ParseResultString, SyntaxErrorLeavesValueAndNonObjectIsKept) {
    kestrel_test::LogCapture log;
    json::value value = json::parse(R"({"kept": true})");
    EXPECT_EQ(parse_result_string("{broken", value), 12);
    EXPECT_EQ(value, json::parse(R"({"kept": true})"));
    EXPECT_EQ(parse_result_string("[1, 2]", value), 12);
    EXPECT_EQ(value, json::parse("[1, 2]"));
}

// Code and message are written as JSON text: the number 404 becomes "404", and the string message
// keeps its surrounding quotes.
TEST(GetErrorInfo, ReadsCodeAndMessageAsJsonText) {
    kestrel_test::LogCapture log;
    NoTransport api;
    const auto body = json::parse(sample("compute/errors/itemNotFound-404.json"));
    std::string code, message;
    EXPECT_EQ(api.get_error_info(body.at("itemNotFound"), code, message), 0);
    EXPECT_EQ(code, "404");
    EXPECT_EQ(message, "\"Aggregate agg_h1 could not be found.\"");

    // A missing member leaves the caller's value; escapes stay JSON notation.
    code = "before";
    // With no "code" member the caller's "before" survives; the extra "details" member is ignored
    // and the result is still 0.
    EXPECT_EQ(api.get_error_info(json::parse(R"({"message": "a \"quoted\" word", "details": 1})"), code, message), 0);
    EXPECT_EQ(code, "before");
    EXPECT_EQ(message, R"("a \"quoted\" word")");
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A non-object value (a string or null) and an empty object both return 6, each logged with the
// full signature and its own message.
TEST(GetErrorInfo, RejectsNonObjectsAndEmptyObjects) {
    NoTransport api;
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"("text")", ": json value is not an object. Expected error info"},
        {"null", ": json value is not an object. Expected error info"},
        {"{}", ": json object is empty. Expected error message"},
    };
    for (const auto& [text, message] : cases) {
        kestrel_test::LogCapture log;
        std::string code, msg;
        EXPECT_EQ(api.get_error_info(json::parse(text), code, msg), 6) << text;
        EXPECT_TRUE(log.contains(
            "Error: int kestrel::openstack::curlAPI_base::get_error_info(const boost::json::value&, std::string&, "
            "std::string&)" + message))
            << log.dump();
    }
}

// report_error_body only logs: an error object yields its code and message, an empty object and an
// object whose member is not an object each get their own line, and text that is not JSON gets the
// parse error.
TEST(ReportErrorBody, NamesWhatTheBodySays) {
    NoTransport api;
    const std::string sig = "int op()";
    const std::vector<std::pair<std::string, std::string>> cases{
        {sample("compute/errors/itemNotFound-404.json"),
         "Error: int op(): returned code: 404, error message: \"Aggregate agg_h1 could not be found.\""},
        {"{}", "Error: int op(): error message object is empty"},
        {R"({"badRequest": 5})", "Error: int op(): got non empty reply from server"},
        {"not json", ": json parsing failed: "},
    };
    for (const auto& [body, expected] : cases) {
        kestrel_test::LogCapture log;
        api.report_error_body(sig, body);
        EXPECT_TRUE(log.contains(expected)) << body << "\n" << log.dump();
    }
}

// Empty input and the exact word "null" give the JSON null literal; anything else, including
// "NULL" because the test is case-sensitive, becomes a quoted literal with quotes, backslashes and
// newlines escaped.
TEST(AddStringInQuotes, GivesNullOrAnEscapedLiteral) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "null"},
        {"null", "null"},
        {"NULL", "\"NULL\""},
        {"m1.tiny", "\"m1.tiny\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nbreak", R"("line\nbreak")"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(add_string_in_quotes(in), out) << in;
        // The check runs in both directions: parsing the quoted output must give back the original
        // input exactly.
        if (out != "null") {
            EXPECT_EQ(json::parse(out).as_string(), in);
        }
    }
}

// For a string, json_text keeps the quotes and json_text_unquoted drops them; null, booleans and
// numbers come out as their plain JSON spelling either way.
TEST(JsonText, KeepsOrDropsQuotes) {
    EXPECT_EQ(json_text(json::parse(R"("v2.1")")), "\"v2.1\"");
    EXPECT_EQ(json_text_unquoted(json::parse(R"("v2.1")")), "v2.1");
    EXPECT_EQ(json_text_unquoted(json::parse("null")), "null");
    EXPECT_EQ(json_text_unquoted(json::parse("false")), "false");
    EXPECT_EQ(json_text_unquoted(json::parse("25")), "25");
}

// get_vector_ids returns the ids in vector order, and an empty vector gives an empty list.
TEST(RecordLookups, IdsAndExactMatches) {
    std::vector<openstack_flavor> flavors(2);
    flavors[0].id = "1";
    flavors[1].id = "42";
    EXPECT_EQ(get_vector_ids(flavors), (std::vector<std::string>{"1", "42"}));
    EXPECT_TRUE(get_vector_ids(std::vector<openstack_network>{}).empty());

    std::vector<openstack_vm_info> servers(2);
    servers[0].id = "a-1";
    servers[0].name = "web";
    servers[1].id = "b-2";
    servers[1].name = "Db ";
    // Name matching is exact: case and the trailing space count, so "Web" and "Db" miss, and an id
    // never matches as a name.
    EXPECT_TRUE(server_name_exists(servers, "web"));
    EXPECT_TRUE(server_name_exists(servers, "Db "));
    EXPECT_FALSE(server_name_exists(servers, "Web"));
    EXPECT_FALSE(server_name_exists(servers, "Db"));
    EXPECT_FALSE(server_name_exists(servers, "a-1"));
    EXPECT_TRUE(server_id_exists(servers, "b-2"));
    EXPECT_FALSE(server_id_exists(servers, "web"));
    // An empty list finds nothing, even for an empty id.
    EXPECT_FALSE(server_id_exists({}, ""));
}

}  // namespace
