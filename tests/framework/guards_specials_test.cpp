// Special parameters, the task secret, the module specials and the guard settings.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/ctr_cipher.h"
#include "framework/guard_settings.h"
#include "framework/task_params.h"
#include "framework/task_secret.h"
#include "guards_test_support.h"
#include "utils/shell_word.h"

using namespace kestrel::module;
using guards_test::to_hex;
using guards_test::write_file;

// An empty value counts as not found by find_special_param, while
// has_special_param_passed_from_client only checks that the key is present, so the "empty" entry
// is reported as passed by the client.
TEST(SpecialParams, LookUp) {
    const SpecialParams params{{"script", "/bin/run"}, {"empty", ""}};
    std::string value = "untouched";
    EXPECT_TRUE(find_special_param(params, "script", value));
    EXPECT_EQ(value, "/bin/run");
    value = "untouched";
    EXPECT_FALSE(find_special_param(params, "missing", value));
    EXPECT_EQ(value, "untouched");
    // The empty value is still written to the output: value goes from "untouched" to "" even
    // though the call returns false.
    EXPECT_FALSE(find_special_param(params, "empty", value));
    EXPECT_EQ(value, "");

    EXPECT_TRUE(has_special_param_passed_from_client(params, "empty"));
    EXPECT_TRUE(has_special_param_passed_from_client(params, "script"));
    EXPECT_FALSE(has_special_param_passed_from_client(params, "missing"));
}

// Writes task secret and encrypted specials files under the private root, so load_specials reads
// files made the same way as the client agent's.
class Specials : public guards_test::RootTest {
protected:
    // Encrypts `plain` as the client agent would, with the openssl command line
    // and the counter the agent has built in: the literal, not our default, so
    // that a changed default fails here instead of on the agent's files.
    void write_specials(const std::string& id, const std::string& secret, const std::string& plain,
                        const std::string& counter = "KsModuleSpecials") {
        // openssl reads its input from -in, so the plain text goes through a file, which is
        // overwritten on each call.
        const auto plain_file = root_ / "specials.plain";
        write_file(plain_file, plain);
        // The key bytes reach openssl as hex through -K, so openssl and load_specials use the same
        // make_cipher_key result, and decryption gives back `plain` only if both sides agree on
        // it.
        const CipherKey key = make_cipher_key(secret);
        // to_hex(counter) becomes the IV: 16 characters give 32 hex digits. Each path goes through
        // as_shell_word so the shell run by std::system sees it as one word.
        const std::string command = "openssl enc -camellia-256-ctr -K " + to_hex(std::string(key.begin(), key.end())) +
                                    " -iv " + to_hex(counter) + " -in " +
                                    kestrel::as_shell_word(plain_file.string()) + " -out " +
                                    kestrel::as_shell_word(module_specials_path(id));
        // A missing openssl or a rejected cipher stops the test here, rather than surfacing later
        // as an unrelated load_specials failure.
        ASSERT_EQ(std::system(command.c_str()), 0);  // NOLINT(cert-env33-c): paths are quoted words
    }
    void write_secret(const std::string& id, const std::string& text) { write_file(task_secret_path(id), text); }
};

TEST_F(Specials, PathsOfTheTaskFiles) {
    EXPECT_EQ(task_secret_path("42"), root_.string() + "/var/tasks//task_secret_42");
    EXPECT_EQ(module_specials_path("42"), root_.string() + "/var/tasks/module_specials_42");
    EXPECT_EQ(client_defined_storages_path("42"), root_.string() + "/var/tasks/42.client_defined_storages");
    // An empty id still yields a path, ending in the bare file prefix, and the error is logged as
    // well.
    EXPECT_EQ(get_task_secret(""), root_.string() + "/var/tasks//task_secret_");
    EXPECT_TRUE(logged("Error: Task ID is empty"));
}

// The secret's first line is 44 bytes (32 'k' plus "ignored tail"), but the file is encrypted with
// a key made from the 32 'k' alone, so decryption succeeds only if loading keeps just the first 32
// bytes.
TEST_F(Specials, DecryptsWithTheFirstLineOfALongSecretCutTo32Bytes) {
    const std::string secret = std::string(32, 'k') + "ignored tail";
    write_secret("7", secret + "\nsecond line\n");
    // The writer pads with zero bytes; the text ends at the first of them.
    write_specials("7", std::string(32, 'k'), std::string("{\"vm_script\":\"/x y\",\"n\":5}\0\0\0junk", 33));
    ModuleSpecials specials;
    ASSERT_TRUE(load_specials("7", "", specials));
    EXPECT_EQ(specials.text, "{\"vm_script\":\"/x y\",\"n\":5}");
    // Values are kept as text: the JSON number 5 is stored as "5".
    EXPECT_EQ(specials.values, (std::map<std::string, std::string>{{"vm_script", "/x y"}, {"n", "5"}}));
    // This log line names the task secret path, not the specials file.
    EXPECT_TRUE(logged("Check module specials: " + task_secret_path("7")));
    // The count is the number of parsed keys.
    EXPECT_TRUE(logged("Module specials exists: 2"));
}

// Encryption uses make_cipher_key("abc"), so loading must fill the rest of the key the same way
// for the value to come back.
TEST_F(Specials, ShortSecretIsZeroPadded) {
    write_secret("8", "abc\n");
    write_specials("8", "abc", "{\"a\":\"b\"}");
    ModuleSpecials specials;
    // With an empty task id, the second argument supplies the id of the files to read.
    ASSERT_TRUE(load_specials("", "8", specials));  // a listing's -F value
    EXPECT_EQ(specials.values.at("a"), "b");
}

// When both ids are given and both sets of files exist, the first argument decides which files are
// read.
TEST_F(Specials, TaskIdWinsOverThePartFilename) {
    write_secret("task", "s\n");
    write_specials("task", "s", "{\"from\":\"task\"}");
    write_secret("part", "s\n");
    write_specials("part", "s", "{\"from\":\"part\"}");
    ModuleSpecials specials;
    ASSERT_TRUE(load_specials("task", "part", specials));
    EXPECT_EQ(specials.values.at("from"), "task");
}

TEST_F(Specials, Outcomes) {
    struct Case {
        const char* name;
        const char* secret;    // nullptr: no secret file
        const char* specials;  // nullptr: no specials file; encrypted with "right"
        bool result;
        const char* message;
    };
    // message "": no Error line (a missing secret is the caller's to report).
    const Case cases[] = {
        {"no secret file", nullptr, nullptr, false, ""},
        {"empty secret", "\nsecond\n", nullptr, false, ": task secret is empty"},
        {"no specials", "right\n", nullptr, true, ""},
        {"empty specials", "right\n", "", true, ": no module specials"},
        {"wrong key", "wrong\n", "{\"a\":\"b\"}", true, ": no module specials"},
        {"not an object", "right\n", "[1,2]", true, "json value is not an object"},
        {"truncated json", "right\n", "{\"a\":\"b", true, ": no module specials"},
    };
    // Each row gets its own task id, so files written for an earlier row are never read by a later
    // one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message logged by an earlier row could satisfy this row's check.
        clear_log();
        // &c - cases is the row's index, so the ids run from "case0" to "case6".
        const std::string id = std::string("case") + std::to_string(&c - cases);
        if (c.secret) write_secret(id, c.secret);
        if (c.specials) write_specials(id, "right", c.specials);
        ModuleSpecials specials;
        // Only the missing secret file returns false; an empty specials file, a wrong key, a
        // non-object and truncated JSON all return true, and loading goes on with no specials.
        EXPECT_EQ(load_specials(id, "", specials), c.result);
        // No row in the table yields any value, whatever the result.
        EXPECT_TRUE(specials.values.empty());
        if (*c.message != '\0')
            EXPECT_TRUE(logged(c.message)) << log();
        else
            EXPECT_FALSE(logged("Error: ")) << log();
    }
}

// The installation file's counter replaces the built-in one, and the file is encrypted with those
// same 16 characters, so decryption succeeds only if load_specials reads the settings file.
TEST_F(Specials, InstallationCounterReplacesTheBuiltInOne) {
    write_file(root_ / "etc/ks_module_guards.conf", "specials_counter 0123456789abcdef\n");
    write_secret("10", "s\n");
    write_specials("10", "s", "{\"a\":\"b\"}", "0123456789abcdef");
    ModuleSpecials specials;
    ASSERT_TRUE(load_specials("10", "", specials));
    EXPECT_EQ(specials.values.at("a"), "b") << log();
}

// With both ids empty the call succeeds at once; the absent "Check module specials" line shows
// that no lookup started.
TEST_F(Specials, NoTaskIdLooksAtNoFile) {
    ModuleSpecials specials;
    EXPECT_TRUE(load_specials("", "", specials));
    EXPECT_FALSE(logged("Check module specials"));
}

TEST_F(Specials, UnreadableSpecialsFail) {
    write_secret("9", "s\n");
    // The secret exists, so the failure can only come from reading the specials path, and the log
    // must name that file.
    std::filesystem::create_directories(module_specials_path("9"));  // a directory cannot be read as a file
    ModuleSpecials specials;
    EXPECT_FALSE(load_specials("9", "", specials));
    EXPECT_TRUE(logged("module_specials_9")) << log();
}

class GuardSettingsFile : public guards_test::RootTest {};

// Without a settings file, load matches defaults in all three fields; the default counter is 16
// characters and the default lock name key is 93 decimal digits.
TEST_F(GuardSettingsFile, DefaultsWithoutAFile) {
    const GuardSettings settings = GuardSettings::load();
    const GuardSettings defaults = GuardSettings::defaults();
    EXPECT_EQ(settings.specials_counter, defaults.specials_counter);
    EXPECT_EQ(settings.storages_counter, defaults.storages_counter);
    EXPECT_EQ(settings.lock_name_key, defaults.lock_name_key);
    EXPECT_EQ(defaults.specials_counter.size(), 16u);
    EXPECT_EQ(defaults.lock_name_key.size(), 93u);
    EXPECT_EQ(defaults.lock_name_key.find_first_not_of("0123456789"), std::string::npos);
}

// The comment line is skipped. The counter is taken whole, space included, because it is 16
// characters long. The storages counter is read as hex, and the key of 93 digits is accepted.
TEST_F(GuardSettingsFile, WellFormedValuesReplaceDefaultsAndMalformedOnesAreIgnored) {
    const std::string key(93, '7');
    EXPECT_EQ(GuardSettings::file_path(), root_.string() + "/etc/ks_module_guards.conf");
    write_file(GuardSettings::file_path(),
               "# shared with the client agent\nspecials_counter 0123456789 bcdef\nstorages_counter a1B2\n"
               "lock_name_key " + key + "\n");
    GuardSettings settings = GuardSettings::load();
    EXPECT_EQ(settings.specials_counter, "0123456789 bcdef");
    // "a1B2" becomes the bytes 0xa1 and 0xb2, so hex digits of either case are accepted.
    EXPECT_EQ(settings.storages_counter, (std::array<unsigned char, 2>{0xa1, 0xb2}));
    EXPECT_EQ(settings.lock_name_key, key);

    // "short" has the wrong length, "xyz1" is not hex and "12ab" is not all digits. Each value
    // falls back to its default on its own, and each rejected key is named in quotes in the log.
    write_file(GuardSettings::file_path(), "specials_counter short\nstorages_counter xyz1\nlock_name_key 12ab\n");
    settings = GuardSettings::load();
    const GuardSettings defaults = GuardSettings::defaults();
    EXPECT_EQ(settings.specials_counter, defaults.specials_counter);
    EXPECT_EQ(settings.storages_counter, defaults.storages_counter);
    EXPECT_EQ(settings.lock_name_key, defaults.lock_name_key);
    EXPECT_TRUE(logged("'specials_counter'"));
    EXPECT_TRUE(logged("'storages_counter'"));
    EXPECT_TRUE(logged("'lock_name_key'"));
}
