// The configuration merge of an installation or update (-u).
#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

#include "framework/config_merge.h"
#include "guards_test_support.h"

using namespace kestrel::module;
using guards_test::read_file;
using guards_test::write_file;

namespace {

// The module's answers in these tests: "proxy" is optional, and an empty old
// "region" is resolved to a default.
ConfigMergePolicy test_policy() {
    // The three callables answer, in order: whether a setting is Optional or Mandatory (only proxy
    // is Optional), which value to keep for an old setting, and whether a name is one of the
    // module's keys.
    return {[](const std::string& name) { return name == "proxy" ? Optional : Mandatory; },
            [](const std::string& name, const std::string& value) {
                // Only an empty region is replaced: an old "region" line gives "RegionOne", while
                // "region r1" stays "r1".
                return name == "region" && value.empty() ? std::string("RegionOne") : value;
            },
            [](const std::string& name) {
                // Names outside this list, such as "Keystone" from "#Keystone url", are not keys,
                // so such a comment stays plain text.
                for (const char* key : {"auth_url", "region", "proxy", "password", "key_file"})
                    if (name == key) return true;
                return false;
            }};
}

// The text goes to disk first, so the ConfigFile is loaded from a real file.
ks_config::ConfigFile config_of(const std::string& text, const std::filesystem::path& path) {
    write_file(path, text);
    return ks_config::ConfigFile(path.string());
}

const char* const template_text =
    "# Keystone endpoint\n"
    "auth_url https://example:5000/v3\n"
    "region\n"
    "proxy http://proxy:3128\n"
    "password\n";

}  // namespace

class ConfigMerge : public guards_test::RootTest {};

TEST_F(ConfigMerge, ValuesComeFromUpdateThenOldThenEmptyForMandatory) {
    const auto old_config = config_of("auth_url https://old:5000/v3\nregion\npassword old-secret\nretired 1\n",
                                      root_ / "old.conf");
    const auto new_config = config_of(template_text, root_ / "new.conf");
    const auto update = config_of("password forced\nunknown x\n", root_ / "update.conf");

    const ks_config::ConfigFile merged = get_merged_config(old_config, new_config, update, test_policy());
    ASSERT_TRUE(merged.save((root_ / "merged.conf").string()));
    // Template lines already starting with '#' are copied as they are, and the others get a
    // leading '#'; "region" becomes "#region ". Values come from the update, then the old file.
    // "retired" and "unknown" are dropped because the template has no such setting.
    EXPECT_EQ(read_file(root_ / "merged.conf"),
              "# Description variables\n"
              "# Keystone endpoint\n"
              "#auth_url https://example:5000/v3\n"
              "#region \n"
              "#proxy http://proxy:3128\n"
              "#password \n"
              "#\n"
              "# Variables value\n"
              "auth_url https://old:5000/v3\n"  // old value
              "region RegionOne\n"              // empty old value, resolved by the module
              "password forced\n");             // update wins over old; optional proxy dropped
    // Every mandatory setting ended with a value, so nothing is warned about.
    EXPECT_FALSE(logged("is mandatory"));
}

TEST_F(ConfigMerge, UpgradeFromTemplateAloneWarnsForEveryMandatoryKey) {
    write_file(root_ / "new.conf", template_text);
    // The argument holds the old, new and update paths separated by colons. Here the old and
    // update paths are empty, and the merge is written back over new.conf.
    ASSERT_TRUE(upgrade_config(":" + (root_ / "new.conf").string() + ":", test_policy()));
    const std::string merged = read_file(root_ / "new.conf");
    EXPECT_NE(merged.find("#proxy http://proxy:3128\n"), std::string::npos);
    // The resolver only sees values the old file had: region stays empty too.
    EXPECT_NE(merged.find("# Variables value\nauth_url \nregion \npassword \n"), std::string::npos) << merged;
    // Optional proxy has no value, so it appears only in the description.
    EXPECT_EQ(merged.find("\nproxy"), std::string::npos);
    EXPECT_TRUE(logged("Warning: Variable 'auth_url' is mandatory and has no value. Module cannot be used"));
    EXPECT_TRUE(logged("Warning: Variable 'password' is mandatory and has no value. Module cannot be used"));
    EXPECT_FALSE(logged("'proxy' is mandatory"));
    // The empty old path is reported as an unopenable file, and the merge goes on with the new
    // file alone.
    EXPECT_TRUE(logged("Warning: Can't open file ''"));
    // (the coloured log folds the double blank of the empty path)
    EXPECT_TRUE(logged("Will use only new configuration file."));
    EXPECT_TRUE(logged("Warning: Update configuration file"));
    EXPECT_TRUE(logged("Info: The module is installed"));
}

TEST_F(ConfigMerge, SecondUpgradeKeepsTheValues) {
    write_file(root_ / "old.conf", "auth_url https://old\nregion r1\npassword p\nproxy http://p\n");
    write_file(root_ / "new.conf", template_text);
    const std::string value = (root_ / "old.conf").string() + ":" + (root_ / "new.conf").string() + ":";
    ASSERT_TRUE(upgrade_config(value, test_policy()));
    const std::string first = read_file(root_ / "new.conf");
    ASSERT_TRUE(upgrade_config(value, test_policy()));
    const std::string second = read_file(root_ / "new.conf");
    // Values follow the template's order, so proxy comes before password even though it is last in
    // old.conf.
    const std::string values = "# Variables value\nauth_url https://old\nregion r1\nproxy http://p\npassword p\n";
    EXPECT_NE(first.find(values), std::string::npos) << first;
    EXPECT_NE(second.find(values), std::string::npos) << second;
    // The previous output, values included, is now description.
    EXPECT_EQ(second.find("# Description variables\n# Description variables\n"), 0u) << second;
    EXPECT_NE(second.find("# Variables value\n#auth_url https://old\n"), std::string::npos) << second;
}

TEST_F(ConfigMerge, MergedFileIsReadableByItsOwnerOnly) {
    // As an installer leaves the template: world-readable under a usual umask.
    const ::mode_t saved_umask = ::umask(022);
    write_file(root_ / "old.conf", "auth_url https://old\nregion r1\npassword p\n");
    write_file(root_ / "new.conf", template_text);
    std::filesystem::permissions(root_ / "new.conf", std::filesystem::perms(0644));
    const bool merged = upgrade_config((root_ / "old.conf").string() + ":" + (root_ / "new.conf").string() + ":",
                                       test_policy());
    ::umask(saved_umask);
    ASSERT_TRUE(merged);
    // The merged file ends 0600 even though the template was 0644 under a 022 umask.
    EXPECT_EQ(std::filesystem::status(root_ / "new.conf").permissions(), std::filesystem::perms(0600));
    EXPECT_NE(read_file(root_ / "new.conf").find("\npassword p\n"), std::string::npos);
}

// A setting the template ships commented out ("#name value") keeps the
// administrator's value across an upgrade, in the template's order. A comment
// whose first word is no key of the module ("#Keystone url") is only text:
// an old line of that name stays dropped.
TEST_F(ConfigMerge, SettingShippedCommentedOutKeepsItsOldValue) {
    const char* const shipped =
        "#Keystone url\n"
        "auth_url https://example:5000/v3\n"
        "# Key file; needs the key in place\n"
        "#key_file /opt/key\n"
        "password\n";
    const auto new_config = config_of(shipped, root_ / "new.conf");
    // An empty ConfigFile stands for an absent old or update file.
    const ks_config::ConfigFile none;
    const auto with_key =
        config_of("Keystone http://retired\nauth_url a\nkey_file /root/key\npassword p\n", root_ / "old.conf");
    const auto forced = config_of("key_file /forced\n", root_ / "update.conf");
    struct Case {
        const char* name;
        // Cases hold references, so with_key, forced and none must outlive the loop.
        const ks_config::ConfigFile& old_config;
        const ks_config::ConfigFile& update;
        const char* values;
    };
    const Case cases[] = {
        {"old value", with_key, none, "auth_url a\nkey_file /root/key\npassword p\n"},
        {"update wins", with_key, forced, "auth_url a\nkey_file /forced\npassword p\n"},
        {"never set: stays off, no warning", none, none, "auth_url \npassword \n"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const ks_config::ConfigFile merged = get_merged_config(item.old_config, new_config, item.update, test_policy());
        ASSERT_TRUE(merged.save((root_ / "merged.conf").string()));
        const std::string text = read_file(root_ / "merged.conf");
        EXPECT_NE(text.find("#key_file /opt/key\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("# Variables value\n") + item.values), std::string::npos) << text;
    }
    EXPECT_FALSE(logged("'key_file' is mandatory"));
}

TEST_F(ConfigMerge, FatalInputs) {
    write_file(root_ / "new.conf", template_text);
    // Two fields instead of three is a format error.
    EXPECT_FALSE(upgrade_config("a:" + (root_ / "new.conf").string(), test_policy()));
    EXPECT_TRUE(logged("Error: Incorrect configuration file format"));
    EXPECT_FALSE(upgrade_config("a:b:c:d", test_policy()));

    const std::string missing = (root_ / "missing.conf").string();
    // The new-file field is empty here, so the merge has nothing to start from.
    EXPECT_FALSE(upgrade_config("::" + missing, test_policy()));
    EXPECT_FALSE(upgrade_config(":" + missing + ":", test_policy()));
    EXPECT_TRUE(logged("Error: Can't open file '" + missing + "'"));
    EXPECT_TRUE(logged("Error: New configuration file " + missing +
                       " doesn't exists. Merge configuration files impossible."));
    // A failed merge creates no file at the new path.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(ConfigMergeBase, EveryKeyMandatoryAndOldValueKept) {
    const ConfigMergePolicy base = base_config_merge_policy();
    // The base policy marks every name Mandatory and always keeps the old value as it is.
    EXPECT_EQ(base.presence_type("anything"), Mandatory);
    EXPECT_EQ(base.resolve_conflict("k", "old"), "old");
}
