// Quoting, joining, client answers and shell words.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "utils/answers.h"
#include "utils/joining.h"
#include "utils/process.h"
#include "utils/quoting.h"
#include "utils/shell_word.h"

namespace fs = std::filesystem;

// Both quoting styles wrap the text in their delimiter and put a backslash before that delimiter
// and before each backslash, so "a\b" gains a second backslash. An empty input still yields the
// two delimiters. kestrel_common::single_quoted quotes "it's" the same way as as_quoted_single.
TEST(Quoting, EscapesDelimiterAndEscape) {
    EXPECT_EQ(kestrel::as_quoted_single("a'b"), "'a\\'b'");
    EXPECT_EQ(kestrel::as_quoted_single(""), "''");
    EXPECT_EQ(kestrel::as_quoted_single("a\\b"), "'a\\\\b'");
    EXPECT_EQ(kestrel::as_quoted("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
    // The cast selects the const char* overload, which must quote exactly as the string overload
    // does.
    EXPECT_EQ(kestrel::as_quoted(static_cast<const char*>("x")), "\"x\"");
    EXPECT_EQ(kestrel_common::single_quoted("it's"), "'it\\'s'");
}

// An empty list joins to "" and a single element gets no separator. Two empty elements give the
// bare separator, so empty elements are kept, not dropped.
TEST(Joining, Separators) {
    EXPECT_EQ(kestrel::join_param({}), "");
    EXPECT_EQ(kestrel::join_param({"a"}), "a");
    EXPECT_EQ(kestrel::join_param({"a", "b", "c"}), "a##SEP##b##SEP##c");
    EXPECT_EQ(kestrel::join_param({"", ""}), "##SEP##");
    EXPECT_EQ(kestrel::join_log({"a", "b"}), "a, b");
    EXPECT_EQ(kestrel::join_val({"a", "b"}), "a,b");
    EXPECT_EQ(kestrel::join_internal({"x", "y"}, "|"), "x|y");
}

TEST(Answers, YesAndNoWords) {
    struct Case {
        std::string text;
        bool yes;
        bool no;
    };
    // Matching ignores case but is otherwise exact: blanks on either side, digits, the empty
    // string and "yess" are neither yes nor no. No text in the table is both.
    const std::vector<Case> cases{
        {"yes", true, false},  {"YeS", true, false}, {"TRUE", true, false}, {"y", true, false},
        {"T", true, false},    {"no", false, true},  {"N", false, true},    {"False", false, true},
        {"f", false, true},    {" yes", false, false}, {"yes ", false, false}, {"1", false, false},
        {"0", false, false},   {"", false, false},   {"yess", false, false},
    };
    for (const auto& c : cases) {
        // The text is printed in quotes so that leading or trailing blanks show in a failure
        // message.
        EXPECT_EQ(kestrel_common::is_client_answer_yes(c.text), c.yes) << "'" << c.text << "'";
        EXPECT_EQ(kestrel_common::is_client_answer_no(c.text), c.no) << "'" << c.text << "'";
    }
}

TEST(Answers, ExactFlagKeepsCase) {
    const std::vector<std::string> list{"on", "On"};
    // With as_is false only the answer is lower-cased, so "ON" finds "on". With as_is true only
    // the exact "On" matches. The list itself is never lower-cased.
    EXPECT_TRUE(kestrel_common::look_for_answer(list, "ON", false));
    EXPECT_FALSE(kestrel_common::look_for_answer(list, "ON", true));
    EXPECT_TRUE(kestrel_common::look_for_answer(list, "On", true));
}

class ShellWord : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test runs out of each other's directories. TearDown
        // removes the directory with everything in it.
        dir_ = fs::temp_directory_path() / ("ks_shell_word_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The marker file can only appear if some value's text is run as a command.
        marker_ = (dir_ / "pwned").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string marker_;
};

// Each value carries shell syntax: quotes, separators, command substitution, variables, globs,
// newlines and a leading dash. printf '%s' must print it back byte for byte and exit with 0.
TEST_F(ShellWord, HostileValuesStayOneLiteralWord) {
    const std::string touch = "touch " + marker_;
    const std::vector<std::string> values{
        "plain",
        "two words",
        "it's",
        "''",
        "'; " + touch + "; '",
        "; " + touch,
        "$(" + touch + ")",
        "`" + touch + "`",
        "${HOME}$PATH",
        "line1\nline2\n",
        "\n" + touch,
        "a\\b\\'c",
        "\"" + touch + "\"",
        "*",
        "-n",
        "| " + touch + " &",
        "  leading and trailing  ",
        "\t",
        "",
    };
    // Run from a directory with a file so that an unquoted '*' would expand.
    for (const auto& value : values) {
        std::string out;
        // The directory is quoted as well. With '%s' as the format, a value such as "-n" or one
        // holding backslashes is printed literally.
        const int code = ks_utils_common::execute_command(
            "cd " + kestrel::as_shell_word(dir_.string()) + " && printf '%s' " + kestrel::as_shell_word(value), out);
        EXPECT_EQ(code, 0) << value;
        EXPECT_EQ(out, value);
    }
    // This is checked once after the loop: a touch run by any of the values would have left the
    // file.
    EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(ShellWord, EachValueIsExactlyOneArgument) {
    std::string out;
    const std::string words = kestrel::as_shell_word("") + " " + kestrel::as_shell_word("a b") + " " +
                              kestrel::as_shell_word("*") + " " + kestrel::as_shell_word("x'y z");
    // set -- makes the words the positional parameters and $# counts them. The empty word, the
    // word with a blank, the glob and the quote with a blank are one argument each, so the count
    // is 4.
    ASSERT_EQ(ks_utils_common::execute_command("set -- " + words + "; echo $#", out), 0);
    EXPECT_EQ(out, "4\n");
}

// Names may contain blanks, non-ASCII letters, a leading dash, and dots other than exactly "." or
// "..". Any slash, the empty name, and control bytes (newline, tab, DEL, NUL) are refused. The NUL
// case uses the length constructor so that the byte after the NUL is kept.
TEST(PlainFileName, AcceptsOnlySingleNames) {
    for (const char* ok : {"vm.config", "disk 1.raw", "..hidden", "a..b", "-x", "ünïcode"})
        EXPECT_TRUE(kestrel::is_plain_file_name(ok)) << ok;
    for (const std::string& bad :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("/etc"),
          std::string("../x"), std::string("dir/"), std::string("a\nb"), std::string("a\tb"), std::string("a\x7f"),
          std::string("a\0b", 3)})
        EXPECT_FALSE(kestrel::is_plain_file_name(bad)) << bad;
}
