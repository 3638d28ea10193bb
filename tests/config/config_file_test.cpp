/*
 * Exercises ks_config::ConfigFile through real files in a per-process temporary directory: each
 * test writes input text, builds or loads a ConfigFile from it, and compares what save writes
 * back. The saved helper always saves to out.conf and rereads it, so a test can load that same
 * file into a second ConfigFile. The tests fix the parsing rules: the first run of blanks splits
 * name from value, trailing blanks and CR are dropped, blank lines are lost, and '#' starts a
 * comment only as the first non-blank character. They also cover entry order, exceptions for
 * absent names and unreadable files, permission bits chosen by save, and copy, move and clear.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using ks_config::Comment;
using ks_config::ConfigEntityType;
using ks_config::ConfigFile;
using ks_config::Variable;

namespace {

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name carries the process id so test processes running in parallel do not
        // share it; remove_all first clears anything left by an earlier run that had the same id.
        dir_ = std::filesystem::temp_directory_path() / ("ks_config_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload keeps teardown from throwing when removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    std::string write(const std::string& name, const std::string& text) const {
        // The temporary ofstream is flushed and closed at the end of this statement, so the file
        // is complete before the path is returned; binary mode writes bytes such as "\r\n" exactly
        // as given.
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Round trip through a file: what save writes for what load read.
    std::string saved(const ConfigFile& config) const {
        // EXPECT rather than ASSERT because ASSERT only works in functions returning void; after a
        // failed save the text read back may be whatever out.conf held before.
        EXPECT_TRUE(config.save(file("out.conf")));
        return read(file("out.conf"));
    }

    std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, ReadsLinesAndWritesThemBackNormalised) {
    struct Case {
        const char* input;
        const char* name;
        const char* value;
        const char* written;
    };
    // Example from the first row: leading blanks are dropped, the first run of blanks ends the
    // name, the trailing " \t " is dropped, and the value keeps its inner double space as "a  b";
    // save writes name, one space, value. A line with no blank is all name with an empty value and
    // is written back with a trailing space, and a last line without a newline still reads.
    const Case cases[] = {
        {"  key   a  b \t \n", "key", "a  b", "key a  b\n"},
        {"key\tvalue\r\n", "key", "value", "key value\n"},
        {"a=b\n", "a=b", "", "a=b \n"},
        {"alone", "alone", "", "alone \n"},
        {"k v # not a comment\n", "k", "v # not a comment", "k v # not a comment\n"},
        {"k#x v\n", "k#x", "v", "k#x v\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Each row overwrites in.conf, so every case parses only its own input.
        ConfigFile config(write("in.conf", c.input));
        ASSERT_TRUE(config.variableExists(c.name));
        EXPECT_EQ(config[c.name], c.value);
        EXPECT_EQ(saved(config), c.written);
        // What was written reads back as the same variable.
        ConfigFile again(file("out.conf"));
        EXPECT_EQ(again[c.name], c.value);
    }
}

TEST_F(ConfigFileTest, CommentsKeepTheirPlaceBlankLinesDisappear) {
    // Input holds a comment, an empty line, a variable, a blanks-only line, a tab-indented comment
    // with trailing blanks, and a second variable; both blank lines vanish and the indented
    // comment loses its surrounding whitespace.
    ConfigFile config(write("in.conf", "# first\n\nx 1\n   \n\t#second  \ny 2\n"));
    EXPECT_EQ(saved(config), "# first\nx 1\n#second\ny 2\n");

    std::vector<std::string> seen;
    // Iteration yields comments and variables in one sequence in file order; getType decides which
    // static_cast applies, and getPure gives the comment text after '#', so " first" keeps its
    // leading space.
    for (const auto& entity : config) {
        if (entity->getType() == ConfigEntityType::Comment)
            seen.push_back("c:" + static_cast<const Comment&>(*entity).getPure());
        else
            seen.push_back("v:" + static_cast<const Variable&>(*entity).getName() + "=" +
                           static_cast<const Variable&>(*entity).getValue());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"c: first", "v:x=1", "c:second", "v:y=2"}));
}

TEST_F(ConfigFileTest, RepeatedNameKeepsFirstPlaceAndLastValue) {
    // "a" appears twice: the entry keeps the place of its first line but takes the value of the
    // later one, so save writes "a 3" before "b 2" and no second "a".
    ConfigFile config(write("in.conf", "a 1\nb 2\na 3\n"));
    EXPECT_EQ(config["a"], "3");
    EXPECT_EQ(saved(config), "a 3\nb 2\n");

    // addVariable on an existing name replaces the value in place; a new name is appended at the
    // end.
    config.addVariable("b", "changed");
    config.addVariable("c", "new");
    EXPECT_EQ(saved(config), "a 3\nb changed\nc new\n");
}

TEST_F(ConfigFileTest, AbsentVariables) {
    ConfigFile config;
    config.addVariable("present", "1");
    // operator[] throws VariableAbsentException whose what() is exactly the requested name.
    try {
        (void)config["missing"];
        FAIL() << "no exception";
    } catch (const ks_config::VariableAbsentException& e) {
        EXPECT_STREQ(e.what(), "missing");
    }
    EXPECT_FALSE(config.variableExists("missing"));  // the look-up added nothing
    EXPECT_THROW(config.removeVariable("missing"), ks_config::VariableAbsentException);
    EXPECT_FALSE(config.variableExists("Present"));  // names are case-sensitive

    config.removeVariable("present");
    EXPECT_FALSE(config.variableExists("present"));
    // Removing the only entry leaves an empty sequence, so begin equals end.
    EXPECT_EQ(config.begin(), config.end());
    config.addVariable("present", "2");  // can come back after removal
    EXPECT_EQ(config["present"], "2");
}

TEST_F(ConfigFileTest, CommentsAreFoundByTheirWholeLine) {
    ConfigFile config;
    // addComment takes the text without '#', but commentExists and removeComment match the whole
    // stored line including '#', so " note" is not found while "# note" is.
    config.addComment(" note");
    config.addVariable("k", "v");
    config.addComment(" note");
    EXPECT_FALSE(config.commentExists(" note"));
    EXPECT_TRUE(config.commentExists("# note"));

    // With two identical comments each removeComment removes one, the earlier one, as the saved
    // text shows; removing an absent comment does not throw, unlike removeVariable.
    config.removeComment("# note");
    EXPECT_TRUE(config.commentExists("# note"));
    EXPECT_EQ(saved(config), "k v\n# note\n");
    config.removeComment("# note");
    config.removeComment("# absent");
    EXPECT_EQ(saved(config), "k v\n");
}

TEST_F(ConfigFileTest, FailuresToReadAndWrite) {
    const std::string absent = file("absent.conf");
    // Constructing from a path that cannot be opened throws WrongConfigException whose message
    // quotes the path.
    try {
        ConfigFile config(absent);
        FAIL() << "no exception";
    } catch (const ks_config::WrongConfigException& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open file '" + absent + "'");
    }
    ConfigFile config;
    // A failing load still records the path it was given.
    EXPECT_THROW(config.load(absent), ks_config::WrongConfigException);
    EXPECT_EQ(config.path(), absent);

    config.addVariable("k", "v");
    // save reports failure by returning false, both when the parent directory is missing and when
    // the target is itself a directory.
    EXPECT_FALSE(config.save((dir_ / "no" / "dir.conf").string()));
    EXPECT_FALSE(config.save(dir_.string()));
}

TEST_F(ConfigFileTest, SaveKeepsPermissionBitsWithinTheAllowedOnes) {
    namespace fs = std::filesystem;
    ConfigFile config;
    config.addVariable("password", "secret");
    // With umask 0 the resulting mode comes only from save; the old umask is restored at the end,
    // which every path reaches because the loop uses only EXPECT.
    const ::mode_t saved_umask = ::umask(0);  // the bits must not depend on the caller's umask
    struct Case {
        const char* name;
        int before;  // mode of the existing file, -1 for none
        ::mode_t allowed;
        int after;
    };
    // In every row the expected bits are the existing mode, or 0666 for a new file, masked by
    // allowed: 0644 & 0600 = 0600, 0400 & 0600 = 0400, 0664 & 07777 = 0664, 0666 & 07777 = 0666.
    const Case cases[] = {
        {"new, private", -1, 0600, 0600},
        {"existing world-readable, private", 0644, 0600, 0600},
        {"existing tighter stays as it is", 0400, 0600, 0400},
        {"existing, no restriction", 0664, 07777, 0664},
        {"new, no restriction", -1, 07777, 0666},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string path = file("mode.conf");
        // All rows share one path, so it is removed first to make the "new" rows start without a
        // file.
        fs::remove(path);
        if (item.before >= 0) {
            write("mode.conf", "old\n");
            fs::permissions(path, static_cast<fs::perms>(item.before));
        }
        EXPECT_TRUE(config.save(path, item.allowed));
        EXPECT_EQ(static_cast<int>(fs::status(path).permissions()), item.after);
        // The old content "old\n" is fully replaced, not appended to.
        EXPECT_EQ(read(path), "password secret\n");
    }
    ::umask(saved_umask);
}

TEST_F(ConfigFileTest, LoadAppendsToWhatIsThere) {
    ConfigFile config;
    config.addVariable("a", "mine");
    config.addComment("kept");
    // load appends to the current entries: the existing "a" takes the loaded value in its old
    // place, the comment stays, "b" goes at the end, and the path becomes the loaded file.
    config.load(write("in.conf", "a theirs\nb 2\n"));
    EXPECT_EQ(config.path(), file("in.conf"));
    EXPECT_EQ(saved(config), "a theirs\n#kept\nb 2\n");
    EXPECT_EQ(config.path(), file("in.conf"));  // save does not change it
}

TEST_F(ConfigFileTest, CopiesAreIndependentAndHaveNoPath) {
    ConfigFile original(write("in.conf", "#c\na 1\nb 2\n"));
    // The copy has no path; later changes to the copy leave the original's entries untouched.
    ConfigFile copy(original);
    EXPECT_TRUE(copy.path().empty());
    copy.addVariable("a", "changed");
    copy.removeVariable("b");
    EXPECT_EQ(original["a"], "1");
    EXPECT_TRUE(original.variableExists("b"));

    ConfigFile assigned;
    assigned.addVariable("old", "x");
    // Assignment replaces all of the target's entries rather than merging them.
    assigned = copy;
    EXPECT_FALSE(assigned.variableExists("old"));
    EXPECT_EQ(saved(assigned), "#c\na changed\n");

    // A move keeps the path along with the entries.
    ConfigFile moved(std::move(original));
    EXPECT_EQ(moved.path(), file("in.conf"));
    moved.addVariable("b", "3");  // index still points into the moved list
    EXPECT_EQ(saved(moved), "#c\na 1\nb 3\n");
}

TEST_F(ConfigFileTest, EntriesOutliveTheirFile) {
    // The entity taken from begin() stays usable after its ConfigFile is destroyed, so EntityPtr
    // holds ownership of it.
    ConfigFile::EntityPtr kept;
    {
        ConfigFile config;
        config.addVariable("name", "value");
        kept = *config.begin();
    }
    // get() gives the line without a newline, while operator<< writes it followed by one.
    EXPECT_EQ(kept->get(), "name value");
    std::ostringstream out;
    out << *kept;
    EXPECT_EQ(out.str(), "name value\n");
}

TEST_F(ConfigFileTest, ClearEmptiesEverything) {
    ConfigFile config(write("in.conf", "#c\na 1\n"));
    // clear forgets the path as well as every entry.
    config.clear();
    EXPECT_TRUE(config.path().empty());
    EXPECT_FALSE(config.variableExists("a"));
    EXPECT_EQ(config.begin(), config.end());
}

}  // namespace
