// Reading of ks_module_openstack.conf, the configuration-merge answers and the
// module version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/module_options.h"
#include "openstack_api/log_capture.h"
#include "openstack_module/ks_module_openstack.h"
#include "openstack_module/proxy_settings.h"

namespace {

namespace fs = std::filesystem;

// Every required key, nothing else.
const std::string required_keys =
    "identity_url http://keystone:5000/v3\n"
    "compute_url http://nova:8774/v2.1\n"
    "volume_url http://cinder:8776/v3/p1\n"
    "project_id p1\n"
    "username demo\n"
    "password demo-secret\n"
    "domain Default\n"
    "kestrel-vm-id vm-1\n";

// Each test gets a fresh temporary KESTREL_ROOT with an etc directory; the module reads its
// configuration from under that root, and the LogCapture collects what loading logs.
class ModuleConfigTest : public ::testing::Test {
protected:
    fs::path root;
    kestrel_test::LogCapture log;
    // Built once per test; load() resets `config` before each load, so cases in one test do not
    // see earlier values.
    KsModuleOpenstack module{kestrel::module::default_module_options()};

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ks_modconf_XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the mutable buffer of `pattern`.
        root = ::mkdtemp(pattern.data());
        ::setenv("KESTREL_ROOT", root.c_str(), 1);
        fs::create_directories(root / "etc");
    }
    void TearDown() override {
        ::unsetenv("KESTREL_ROOT");
        // The error_code overload keeps TearDown from throwing when removal fails.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The path the module is expected to open: KESTREL_ROOT/etc/ks_module_openstack.conf.
    [[nodiscard]] fs::path config_path() const { return root / "etc/ks_module_openstack.conf"; }

    // trunc replaces the previous case's file completely, so no old line survives into the next
    // load.
    void write_config(const std::string& text) const { std::ofstream(config_path(), std::ios::trunc) << text; }

    /// Loads `text` into a fresh module (each case starts from the defaults).
    bool load(const std::string& text) {
        write_config(text);
        // Clearing first means the log holds only this load's messages; resetting to conf{}
        // restores every default before load_module_config runs.
        log.clear();
        module.config = conf{};
        return module.load_module_config();
    }
};

TEST_F(ModuleConfigTest, RequiredKeysAloneLoadWithTheDefaults) {
    ASSERT_TRUE(load(required_keys)) << log.dump();
    const conf& c = module.config;
    EXPECT_EQ(c.identity_url, "http://keystone:5000/v3");
    EXPECT_EQ(c.volume_url, "http://cinder:8776/v3/p1");
    EXPECT_EQ(c.password, "demo-secret");
    EXPECT_EQ(c.kestrel_vm_id, "vm-1");
    // current_host takes its value from kestrel-vm-id when nothing else sets it.
    EXPECT_EQ(c.current_host, "vm-1");
    // The defaults are 5 seconds for both timeouts and virsh for the script transport; with only
    // required keys there must be no log line at all.
    EXPECT_EQ(c.timeout, 5u);
    EXPECT_EQ(c.ssh_connection_timeout, 5u);
    EXPECT_EQ(c.script_transport, "virsh");
    EXPECT_FALSE(c.curl_verbose);
    EXPECT_FALSE(c.ssl_verify_disabled) << "TLS verification must be on unless switched off";
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

struct ValueCase {
    std::string name;
    // Appended to required_keys, so every case must still load and later lines override earlier
    // ones.
    std::string lines;                        // appended after the required keys
    std::function<void(const conf&)> check;   // expectations on the loaded settings
    // When non-empty, the log must hold a Warning line and this text; when empty, the log must
    // stay empty.
    std::string warning;                      // text some Warning must contain; empty: no message at all
};

TEST_F(ModuleConfigTest, ValuesAreNormalisedOrReplacedByDefaults) {
    // Shared ending of the range warnings for the two timeouts: the value is refused and 5 is used
    // instead.
    const std::string range_tail = "' is out of range [1, 300]\nThe default value will be used: 5 (seconds)";
    // Worked readings. "timeout -1" wraps to 4294967295, 2^32 - 1, and is then refused. "30s"
    // reads 30, since trailing characters after the number are ignored. skip_ephemeral_disks set
    // by a later unknown word goes back to false, while curl_verbose keeps its earlier true.
    const std::vector<ValueCase> cases = {
        {"tab as separator, one trailing slash removed, a second one kept",
         "identity_url\thttp://k:5000/v3/\ncompute_url \t http://n:8774/v2.1//\n",
         [](const conf& c) {
             // One trailing slash is removed from each URL, and a tab or a tab-and-blank mix
             // separates key from value.
             EXPECT_EQ(c.identity_url, "http://k:5000/v3");
             // Only one of two trailing slashes is removed: "v2.1//" becomes "v2.1/".
             EXPECT_EQ(c.compute_url, "http://n:8774/v2.1/");
         },
         ""},
        {"line ends of an edited-on-Windows file", "volume_url http://c:8776/v3/p2/\r\nimage_url http://g:9292/\r\nusername\tdemo2\r\n",
         [](const conf& c) {
             // The \r of a CRLF line is dropped before the slash check, so "p2/\r" ends as "p2".
             EXPECT_EQ(c.volume_url, "http://c:8776/v3/p2");
             EXPECT_EQ(c.image_url, "http://g:9292");
             EXPECT_EQ(c.username, "demo2");
         },
         ""},
        {"timeout 0", "timeout 0\n", [](const conf& c) { EXPECT_EQ(c.timeout, 5u); },
         "Selected value '0' for parameter 'timeout " + range_tail},
        {"timeout 301", "timeout 301\n", [](const conf& c) { EXPECT_EQ(c.timeout, 5u); },
         "Selected value '301' for parameter 'timeout " + range_tail},
        {"timeout -1 shows as its unsigned value", "timeout -1\n", [](const conf& c) { EXPECT_EQ(c.timeout, 5u); },
         "Selected value '4294967295' for parameter 'timeout " + range_tail},
        {"timeout beyond 64 bits", "timeout 99999999999999999999999\n",
         [](const conf& c) { EXPECT_EQ(c.timeout, 5u); }, "out of range [1, 300]"},
        {"timeout 300 kept", "timeout 300\n", [](const conf& c) { EXPECT_EQ(c.timeout, 300u); }, ""},
        {"timeout 30s reads 30", "timeout 30s\n", [](const conf& c) { EXPECT_EQ(c.timeout, 30u); }, ""},
        {"ssh_connection_timeout without blank", "ssh_connection_timeout400\n",
         [](const conf& c) { EXPECT_EQ(c.ssh_connection_timeout, 5u); },
         "Selected value '400' for parameter 'ssh_connection_timeout" + range_tail},
        {"transport SSH in capitals is invalid", "script_transport SSH\n",
         [](const conf& c) { EXPECT_EQ(c.script_transport, "virsh"); },
         "Invalid script transport specified, use default: virsh"},
        {"empty transport", "script_transport ssh\nscript_transport\n",
         [](const conf& c) { EXPECT_EQ(c.script_transport, "virsh"); },
         "Empty script transport specified, use default: virsh"},
        {"ssh_user without value falls back to virsh", "script_transport ssh\nssh_user\n",
         [](const conf& c) {
             // The ssh transport needs an ssh_user; with none, the load warns, keeps the empty
             // user and falls back to virsh.
             EXPECT_EQ(c.script_transport, "virsh");
             EXPECT_EQ(c.ssh_user, "");
         },
         "won't be done via direct ssh connection. Use default transport: virsh"},
        {"a later transport line switches back to ssh", "script_transport ssh\nssh_user\nscript_transport ssh\n",
         [](const conf& c) { EXPECT_EQ(c.script_transport, "ssh"); },
         "won't be done via direct ssh connection"},
        {"ssh_user glued to its value", "ssh_userroot\nscript_transport  ssh\n",
         [](const conf& c) {
             // The key is matched as a prefix even without a separator, so "ssh_userroot" sets
             // ssh_user to "root"; two blanks before "ssh" are also accepted.
             EXPECT_EQ(c.ssh_user, "root");
             EXPECT_EQ(c.script_transport, "ssh");
         },
         ""},
        {"curl_verbose YES", "curl_verbose YES\n", [](const conf& c) { EXPECT_TRUE(c.curl_verbose); }, ""},
        {"skip_ephemeral_disks yes", "skip_ephemeral_disks Yes\n",
         [](const conf& c) { EXPECT_TRUE(c.skip_ephemeral_disks); }, ""},
        {"skip_ephemeral_disks other word keeps backups whole", "skip_ephemeral_disks yes\nskip_ephemeral_disks maybe\n",
         [](const conf& c) { EXPECT_FALSE(c.skip_ephemeral_disks); }, ""},
        {"curl_verbose other word keeps the field", "curl_verbose t\ncurl_verbose maybe\n",
         [](const conf& c) { EXPECT_TRUE(c.curl_verbose); }, ""},
        {"enable_ssl YES is no exact word", "enable_ssl YES\n",
         [](const conf& c) {
             // enable_ssl reacts only to exact words, unlike curl_verbose, which takes "YES"; so
             // "YES" leaves TLS enabled-flag false and verification still on.
             EXPECT_FALSE(c.enable_ssl);
             EXPECT_FALSE(c.ssl_verify_disabled);
         },
         ""},
        {"enable_ssl no switches verification off", "enable_ssl no\n",
         [](const conf& c) { EXPECT_TRUE(c.ssl_verify_disabled); }, ""},
        {"enable_ssl yes after false switches it on again", "enable_ssl false\nenable_ssl yes\n",
         [](const conf& c) {
             // ssl_verify_disabled follows the last enable_ssl line: false after "false" then
             // "yes".
             EXPECT_TRUE(c.enable_ssl);
             EXPECT_FALSE(c.ssl_verify_disabled);
         },
         ""},
        {"region NONE is empty, none is kept", "region NONE\nadmin_project_name none\nadmin_project_domain_name NONE\n",
         [](const conf& c) {
             // For region and admin_project_domain_name the literal word NONE means empty;
             // lowercase "none" for admin_project_name is kept as written.
             EXPECT_EQ(c.region, "");
             EXPECT_EQ(c.admin_project_name, "none");
             EXPECT_EQ(c.admin_project_domain_name, "");
         },
         ""},
        {"kestrel-vm-id words collapsed", "kestrel-vm-id   two     words  \n",
         [](const conf& c) {
             // Leading and trailing blanks are dropped and inner runs collapse to one blank;
             // current_host follows the collapsed value.
             EXPECT_EQ(c.kestrel_vm_id, "two words");
             EXPECT_EQ(c.current_host, "two words");
         },
         ""},
        {"later line overwrites, comments and blanks skipped", "# username other\n\n   \nusername second\n",
         [](const conf& c) { EXPECT_EQ(c.username, "second"); }, ""},
        {"unknown key counted with comment and empty lines", "# note\n\nfrobnicate 1\n",
         [](const conf& c) { EXPECT_EQ(c.username, "demo"); }, "wrong definition in the config file: "},
        {"optional strings", "admin_name adm\nadmin_password adm-secret\nca_info /etc/ssl/ca.pem\n",
         [](const conf& c) {
             EXPECT_EQ(c.admin_name, "adm");
             EXPECT_EQ(c.admin_password, "adm-secret");
             EXPECT_EQ(c.ca_info, "/etc/ssl/ca.pem");
         },
         ""},
    };
    // Each case must load successfully; warnings never turn a load into a failure.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_TRUE(load(required_keys + item.lines)) << log.dump();
        item.check(module.config);
        if (item.warning.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            // The prefix check and the text check are separate, so the text may sit in any Warning
            // line.
            EXPECT_TRUE(log.contains("Warning: ")) << log.dump();
            EXPECT_TRUE(log.contains(item.warning)) << log.dump();
        }
        // required_keys and some cases contain passwords with "secret" in them; no log line may
        // ever contain that word.
        EXPECT_FALSE(log.contains("secret")) << "a password reached the log:\n" << log.dump();
    }
}

TEST_F(ModuleConfigTest, WrongDefinitionNamesFileAndLineWithSignature) {
    ASSERT_TRUE(load(required_keys + "# note\n\nfrobnicate 1\n")) << log.dump();
    // ElementsAre demands exactly one log line: the Warning, prefixed with the full function
    // signature.
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(
                                 "Warning: virtual bool KsModuleOpenstack::load_module_config(): wrong definition in "
                                 "the config file: " +
                                 config_path().string() + ", line: 11"));
}

struct FailureCase {
    std::string name;
    std::string text;   // the whole file
    std::string error;  // text the Error must contain
};

TEST_F(ModuleConfigTest, LoadFailsOnMissingKeysAndBadKeyFile) {
    const std::string key_file = (root / "id_rsa").string();
    std::ofstream(key_file) << "key";
    const std::string signature = "virtual bool KsModuleOpenstack::load_module_config()";
    // An empty file names identity_url, checked first. The two ssh_key_file errors put only a
    // blank, not ": ", after the signature.
    const std::vector<FailureCase> cases = {
        {"empty file", "", signature + ": Empty configuration file parameter: identity_url"},
        {"empty ssh_key_file", required_keys + "ssh_key_file\n", signature + " Incorrect ssh_key_file value is empty"},
        {"missing ssh_key_file", required_keys + "ssh_key_file /nowhere/id_rsa\n",
         signature + " Incorrect ssh_key_file value. File: '/nowhere/id_rsa' doesn't exist"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Each failure makes load_module_config return false and logs an Error.
        EXPECT_FALSE(load(item.text));
        EXPECT_TRUE(log.contains("Error: " + item.error)) << log.dump();
    }

    // Each required key left out in turn is the one reported.
    // The endpoints are optional: the catalog gives them.
    const std::vector<std::string> keys = {"identity_url ", "project_id ", "username ",
                                           "password ",     "domain ",     "kestrel-vm-id "};
    // Every key carries a trailing blank, so substr(0, size - 1) gives the bare name; the left-out
    // key stands alone on its line and all others get the value "x".
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        std::string text;
        for (const auto& other : keys) {
            if (other == key) text += key.substr(0, key.size() - 1) + "\n";  // the key alone, no value
            else text += other + "x\n";
        }
        EXPECT_FALSE(load(text));
        EXPECT_TRUE(log.contains("Empty configuration file parameter: " + key.substr(0, key.size() - 1)))
            << log.dump();
        // A bare key is also reported as a wrong definition, in addition to the Error about the
        // empty parameter.
        EXPECT_TRUE(log.contains("wrong definition in the config file")) << log.dump();
    }

    // An existing key file is taken without a message.
    ASSERT_TRUE(load(required_keys + "ssh_key_file " + key_file + "\n")) << log.dump();
    // An existing file is accepted and its path stored unchanged; there is no warning.
    EXPECT_EQ(module.config.ssh_key_file, key_file);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// base carries neither project_id, username, password nor domain, yet a credential given by id
// loads with it alone.
TEST_F(ModuleConfigTest, ApplicationCredentialsReplaceThePasswordAndRefuseAProject) {
    const std::string base = "identity_url http://keystone:5000/v3\nkestrel-vm-id vm-1\n";
    const std::string by_id = base + "application_credential_id c1\napplication_credential_secret s3\n";
    const std::string by_name = base + "application_credential_name kestrel\napplication_credential_secret s3\n";
    const std::string admin_by_id = "admin_name admin\nadmin_application_credential_id a1\n"
                                    "admin_application_credential_secret as\n";
    struct Case {
        std::string name, text;
        std::string error;  // empty: accepted
    };
    // Common ending of the refusals for a project given beside a credential, which already fixes
    // its project.
    const std::string bound = "beside an application credential: the credential is bound to its project";
    const std::vector<Case> cases = {
        {"by id alone", by_id, ""},
        {"by name with its owner", by_name + "username demo\ndomain Default\n", ""},
        {"both with ids", by_id + admin_by_id, ""},
        {"admin password needs a project name", by_id + "admin_name admin\nadmin_password pw\ndomain Default\n",
         "The administrator's password login needs admin_project_name beside the user's application credential"},
        {"admin password with a project name",
         by_id + "admin_name admin\nadmin_password pw\ndomain Default\nadmin_project_name admin\n", ""},
        {"project beside it", by_id + "project_id p1\n", "The configuration file parameter project_id cannot be used " + bound},
        {"admin project beside the admin's", by_id + admin_by_id + "admin_project_name admin\n",
         "The configuration file parameter admin_project_name cannot be used " + bound},
        {"admin project domain beside the admin's", by_id + admin_by_id + "admin_project_domain_name d\n",
         "The configuration file parameter admin_project_domain_name cannot be used " + bound},
        {"domain beside ids only", by_id + admin_by_id + "domain Default\n",
         "The configuration file parameter domain cannot be used beside an application credential given by id"},
        {"no secret", base + "application_credential_id c1\n",
         "Empty configuration file parameter: application_credential_secret"},
        {"secret alone", base + "application_credential_secret s3\nproject_id p\nusername u\npassword p\ndomain D\n",
         "The configuration file parameter application_credential_secret cannot be used without"},
        {"id and name", by_id + "application_credential_name kestrel\n",
         "application_credential_name cannot be used beside application_credential_id"},
        {"by name without its owner", by_name + "domain Default\n", "Empty configuration file parameter: username"},
        {"admin by name without the domain", by_id + "admin_name admin\nadmin_application_credential_name k\n"
                                             "admin_application_credential_secret as\n",
         "Empty configuration file parameter: domain"},
    };
    // A case loads exactly when its error is empty; failing cases must also log that error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.text), c.error.empty()) << log.dump();
        if (!c.error.empty()) {
            EXPECT_TRUE(log.contains(c.error)) << log.dump();
        }
    }
    // interface and region are accepted beside a credential; compute_url stays empty when it is
    // not given, and the token cache goes under KESTREL_ROOT/var/token-cache.
    ASSERT_TRUE(load(by_id + "interface internal\nregion RegionTwo\n")) << log.dump();
    EXPECT_EQ(module.config.application_credential_id, "c1");
    EXPECT_EQ(module.config.application_credential_secret, "s3");
    EXPECT_EQ(module.config.interface, "internal");
    EXPECT_EQ(module.config.compute_url, "");
    EXPECT_EQ(module.config.token_cache_dir, (root / "var/token-cache").string());
    // Reloaded from conf{}, interface falls back to "public".
    ASSERT_TRUE(load(required_keys)) << log.dump();
    EXPECT_EQ(module.config.interface, "public");
}

TEST_F(ModuleConfigTest, MissingFileIsReported) {
    // No config file was written, so the load fails and the message names the full path it tried.
    EXPECT_FALSE(module.load_module_config());
    EXPECT_TRUE(log.contains("load_module_config(): unable to open config file: " + config_path().string()))
        << log.dump();
}

// These settings are read through proxy_settings(), not `config`, and the cases reload without
// resetting `config`. Case 2 sets 3, case 3 gives 24 again, and lvm_config returns to its default
// when absent. So each load rebuilds both values, and any value outside [1, 1024] falls back to
// 24.
TEST_F(ModuleConfigTest, ProxySettings) {
    const struct {
        const char* lines;
        std::uint32_t attachments;
        const char* lvm_config;
        bool warned;
    } cases[] = {
        {"", 24, "/etc/lvm/lvm.conf", false},
        {"max_proxy_attachments 3\nlvm_config /srv/lvm.conf\n", 3, "/srv/lvm.conf", false},
        {"max_proxy_attachments 0\n", 24, "/etc/lvm/lvm.conf", true},
        {"max_proxy_attachments 1025\n", 24, "/etc/lvm/lvm.conf", true},
        {"max_proxy_attachments -2\n", 24, "/etc/lvm/lvm.conf", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        write_config(required_keys + c.lines);
        log.clear();
        ASSERT_TRUE(module.load_module_config()) << log.dump();
        // proxy_settings() returns the values of the most recent load.
        EXPECT_EQ(kestrel::openstack::proxy_settings().max_attachments, c.attachments);
        EXPECT_EQ(kestrel::openstack::proxy_settings().lvm_config, c.lvm_config);
        EXPECT_EQ(log.contains("for parameter 'max_proxy_attachments' is out of range [1, 1024]"), c.warned)
            << log.dump();
    }
}

// Default is 60 seconds, accepted range [1, 300]; 0 and 301 warn and keep 60.
TEST_F(ModuleConfigTest, MaxFreezeSeconds) {
    const struct {
        const char* lines;
        std::uint32_t seconds;
        bool warned;
    } cases[] = {
        {"", 60, false},
        {"max_freeze_seconds 5\n", 5, false},
        {"max_freeze_seconds 0\n", 60, true},
        {"max_freeze_seconds 301\n", 60, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        write_config(required_keys + c.lines);
        log.clear();
        ASSERT_TRUE(module.load_module_config()) << log.dump();
        EXPECT_EQ(module.config.max_freeze_seconds, c.seconds);
        EXPECT_EQ(log.contains("for parameter 'max_freeze_seconds' is out of range [1, 300]"), c.warned) << log.dump();
    }
}

TEST_F(ModuleConfigTest, NonNumericSecondsEscapeToTheFrameworkHandler) {
    write_config(required_keys + "ssh_connection_timeout abc\n");
    // A non-numeric value for a seconds key is not turned into a warning or a false result:
    // std::invalid_argument propagates out of load_module_config.
    EXPECT_THROW((void)module.load_module_config(), std::invalid_argument);
}

TEST_F(ModuleConfigTest, TemplateLoadsCleanlyAndDocumentsEveryKey) {
    // As installed: nothing but its example values.
    const fs::path shipped = KESTREL_SOURCE_DIR "/openstack_module/ks_module_openstack.conf.template";
    // copy_file throws if the target exists; the fixture's fresh root has no config yet.
    fs::copy_file(shipped, config_path());
    log.clear();
    ASSERT_TRUE(module.load_module_config()) << log.dump();
    EXPECT_TRUE(log.lines().empty()) << "every template line must be a clean setting:\n" << log.dump();
    EXPECT_FALSE(module.config.ssl_verify_disabled);
    // The shipped template sets timeout to 30 and leaves ssh_key_file commented out, so it stays
    // empty.
    EXPECT_EQ(module.config.timeout, 30u);
    EXPECT_EQ(module.config.ssh_key_file, "");

    // Every key appears with a comment above it; "#key value" is a setting
    // left off until the operator has what it names.
    std::ifstream in(shipped);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Blank lines, a lone "#" and lines starting "# " are prose. Any other line is a setting,
        // commented out when it starts with '#' directly.
        if (line.empty() || line == "#" || line.rfind("# ", 0) == 0) continue;
        const std::string setting = line[0] == '#' ? line.substr(1) : line;
        // The key is everything up to the first blank, or the whole line when there is none.
        keys.push_back(setting.substr(0, setting.find(' ')));
        // The line above each setting must be prose; a setting on the first line would make
        // lines.at(i - 1) throw out_of_range, since i - 1 wraps around.
        EXPECT_EQ(lines.at(i - 1).rfind("# ", 0), 0u) << "no comment above " << line;
    }
    // UnorderedElementsAre needs every listed key exactly once, so a missing, extra or repeated
    // key in the template fails.
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre(
                          "identity_url", "compute_url", "volume_url", "image_url", "project_id", "username",
                          "password", "admin_name", "admin_password", "domain", "timeout", "kestrel-vm-id", "ca_info",
                          "enable_ssl", "curl_verbose", "script_transport", "ssh_user", "ssh_connection_timeout",
                          "shutdown_cleanup_timeout", "ssh_key_file", "region", "admin_project_name",
                          "admin_project_domain_name", "interface", "application_credential_id",
                          "application_credential_name", "application_credential_secret",
                          "admin_application_credential_id", "admin_application_credential_name",
                          "admin_application_credential_secret", "max_proxy_attachments", "lvm_config",
                          "skip_ephemeral_disks", "snapshot_consistency", "max_freeze_seconds"));
    // The merge carries a commented-out line over only for these keys; the
    // prose of the comments is not one.
    for (const auto& key : keys) EXPECT_TRUE(module.is_config_option(key)) << key;
    // The first words of prose comments and an empty name must not be taken as keys, so the merge
    // never carries prose over as a setting.
    for (const char* prose : {"Keystone", "Identity", "Time", "Private", ""})
        EXPECT_FALSE(module.is_config_option(prose)) << prose;

    // Uncommented once the key is in place, the line is taken as it stands.
    const std::string key_file = (root / "id_ed25519").string();
    std::ofstream(key_file) << "key";
    std::string text;
    for (const auto& line : lines) {
        // Only the "#ssh_key_file " line is replaced, with a path to a real file; every other
        // template line is kept as it stands.
        text += (line.rfind("#ssh_key_file ", 0) == 0 ? "ssh_key_file " + key_file : line) + "\n";
    }
    ASSERT_TRUE(load(text)) << log.dump();
    EXPECT_EQ(module.config.ssh_key_file, key_file);
}

TEST(ModuleAnswers, VersionPresenceAndMergeConflict) {
    KsModuleOpenstack module(kestrel::module::default_module_options());
    // The exact string get_full_module_version returns.
    EXPECT_EQ(module.get_full_module_version(), "2.1.1.9dd2aa8");

    for (const char* name : {"identity_url", "kestrel-vm-id"}) {
        // Only these two are Mandatory.
        EXPECT_EQ(module.get_config_option_presence_type(name), Mandatory) << name;
    }
    // The catalog gives the endpoints and a credential replaces the password.
    for (const char* name : {"compute_url", "volume_url", "image_url", "project_id", "username", "password", "domain",
                             "application_credential_id", "application_credential_secret", "timeout", "admin_name", "admin_password", "enable_ssl", "ca_info", "curl_verbose",
                             "script_transport", "ssh_user", "ssh_connection_timeout", "ssh_key_file", "region",
                             "admin_project_name", "admin_project_domain_name", "skip_ephemeral_disks", "anything"}) {
        // Endpoints, project and user keys are Optional here, and so is an unknown name such as
        // "anything".
        EXPECT_EQ(module.get_config_option_presence_type(name), Optional) << name;
    }

    // For curl_verbose an empty value resolves to "yes" and a given value is kept; timeout with an
    // empty value stays empty.
    EXPECT_EQ(module.resolve_config_option_merge_conflict("curl_verbose", ""), "yes");
    EXPECT_EQ(module.resolve_config_option_merge_conflict("curl_verbose", "no"), "no");
    EXPECT_EQ(module.resolve_config_option_merge_conflict("timeout", ""), "");
}

}  // namespace
