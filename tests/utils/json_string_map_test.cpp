// Flat JSON objects read as string maps, and the errors they log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logging/ks_log.h"
#include "utils/json_string_map.h"

namespace fs = std::filesystem;
using kestrel_common::parse_json_string_map;
using Map = std::map<std::string, std::string>;

namespace {

// Stores each logged text in the vector it was given instead of writing it anywhere, so a test can
// read exactly what the parser logged.
class Capture : public KsDestination::KsLogger {
public:
    explicit Capture(std::vector<std::string>* lines) : lines_(lines) {}
    int write_log_impl(const std::string& text) override {
        lines_->push_back(text);
        return 0;
    }

private:
    std::vector<std::string>* lines_;
};

class JsonStringMap : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps two runs of the test binary on one machine from sharing
        // a directory.
        root_ = fs::temp_directory_path() / ("ks_json_map_" + std::to_string(::getpid()));
        fs::create_directories(root_ / "etc");
        ::setenv("KESTREL_ROOT", root_.c_str(), 1);
        // Resetting before installing Capture keeps state from an earlier test out of this one;
        // Capture then receives every line the parser logs into lines_.
        KsLogStream::reset_for_tests();
        KsLogStream::read_config_ = false;
        KsLogStream::set_default_loggers(std::make_unique<Capture>(&lines_));
    }
    void TearDown() override {
        // Resetting here drops the Capture logger, which points into lines_, before the fixture
        // and lines_ are destroyed.
        KsLogStream::reset_for_tests();
        ::unsetenv("KESTREL_ROOT");
        fs::remove_all(root_);
    }
    // The one logged line, or "" when there was none or more than one.
    std::string logged() const { return lines_.size() == 1 ? lines_.front() : std::string(); }

    fs::path root_;
    std::vector<std::string> lines_;
};

}  // namespace

// Non-string values come back re-serialized rather than copied from the input: 1.5 becomes
// "1.5E0". String values keep their JSON escapes as written, and the escaped key comes back as
// plain quoted, as the want map shows.
TEST_F(JsonStringMap, StringsLoseQuotesOtherValuesStayJson) {
    const Map got = parse_json_string_map(
        R"({"name":"vm 1","size":10,"ratio":1.5,"on":true,"none":null,"list":[1,"a"],)"
        R"("nested":{"k":"v","n":[]},"esc":"a\"b\\c\n","\"quoted\"":"x","empty":""})");
    const Map want{
        {"name", "vm 1"},          {"size", "10"},       {"ratio", "1.5E0"}, {"on", "true"},
        {"none", "null"},          {"list", "[1,\"a\"]"}, {"nested", "{\"k\":\"v\",\"n\":[]}"},
        {"esc", "a\\\"b\\\\c\\n"}, {"quoted", "x"},      {"empty", ""},
    };
    EXPECT_EQ(got, want);
    EXPECT_TRUE(lines_.empty());
    EXPECT_TRUE(parse_json_string_map("{}").empty());
}

TEST_F(JsonStringMap, RefusedInputLogsAndGivesEmptyMap) {
    // The expected prefix spells the parser's full signature with libstdc++'s std::__cxx11 names,
    // so this expectation holds only with that standard library.
    const std::string signature =
        "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> > "
        "kestrel_common::parse_json_string_map(const std::string&)";
    struct Case {
        std::string text;
        std::string message;
    };
    // Valid JSON that is not an object gets the parser's own message. Syntax errors, a trailing
    // comma, a trailing comment, a byte that is not valid UTF-8 and 40 levels of nesting are
    // refused by boost::json and logged with its prefix.
    const std::vector<Case> cases{
        {"[1,2]", ": json value is not an object"},
        {"\"text\"", ": json value is not an object"},
        {"42", ": json value is not an object"},
        {"", ": boost::json: "},
        {"{\"a\":1,}", ": boost::json: "},
        {"{\"a\":1} // note", ": boost::json: "},
        {"{\"a\":\"\xff\"}", ": boost::json: "},
        {std::string(40, '[') + std::string(40, ']'), ": boost::json: "},
    };
    for (const auto& c : cases) {
        // Clearing is needed per case: logged() gives "" once more than one line has gathered.
        lines_.clear();
        EXPECT_TRUE(parse_json_string_map(c.text).empty()) << c.text;
        const std::string line = logged();
        // find rather than equality, since the logged line carries more text around the message.
        EXPECT_NE(line.find("Error: " + signature + c.message), std::string::npos) << line;
    }
}
