// Whole-program tests of the OpenStack module against the fake cloud: client
// check, server table, special backup options, and the configuration
// template as the new configuration of an upgrade.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "openstack_api/fake_cloud_fixture.h"
#include "support/module_config_text.h"
#include "support/secret_scan.h"
#include "utils/shell_word.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string config_template = KESTREL_SOURCE_DIR "/openstack_module/ks_module_openstack.conf.template";

// Reads the whole file in binary mode, so line ends arrive as written; a file that cannot be
// opened gives an empty string rather than an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits on '\n' with getline: a trailing newline adds no empty last line, while "a\n\nb" gives
// three lines with an empty one in the middle.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Outcome of one run of the program; code stays -1 unless the shell ended normally, as run sets
// it.
struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;

    /// Standard-output lines the client reads, without the log lines routed there.
    [[nodiscard]] std::vector<std::string> protocol() const {
        std::vector<std::string> lines;
        // The rfind at position 0 is a prefix test: any line that begins with "[" counts as a log
        // line and is dropped, and every other line is kept in order.
        for (auto& line : lines_of(out))
            if (line.rfind("[", 0) != 0) lines.push_back(line);
        return lines;
    }
};

/// Key/value lines of a configuration file, comments and blank lines left out.
std::map<std::string, std::string> variables_of(const std::string& text) {
    // The key is the text before the first space and the value is everything after it, so "region
    // NONE" gives region = "NONE" and a bare "curl_verbose" gives an empty value; a repeated key
    // keeps its last value, and "#ssh_key_file ..." is skipped as a comment.
    std::map<std::string, std::string> vars;
    for (const auto& line : lines_of(text)) {
        if (line.empty() || line[0] == '#') continue;
        const auto blank = line.find(' ');
        vars[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    return vars;
}

// One fake cloud serves the whole suite, created once and destroyed after the last test; each
// test's SetUp calls reset on it before building a fresh root directory.
class OpenstackProgramTest : public ::testing::Test {
protected:
    static std::unique_ptr<kestrel_test::FakeCloud> cloud;
    static void SetUpTestSuite() { cloud = std::make_unique<kestrel_test::FakeCloud>(); }
    static void TearDownTestSuite() { cloud.reset(); }

    fs::path root;

    // mkdtemp makes a unique directory per test, and KESTREL_ROOT is exported before any run so
    // that the program started through std::system inherits it and finds etc/ and log/ under this
    // root.
    void SetUp() override {
        cloud->reset();
        std::string pattern = (fs::temp_directory_path() / "ks_osprog_XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        ::setenv("KESTREL_ROOT", root.c_str(), 1);
        fs::create_directories(root / "etc");
        fs::create_directories(root / "log");
    }
    // The secret scan must come before remove_all: it reads the log, stdout and stderr that the
    // test's runs left under root, checking them against the credentials of the cloud's
    // configuration.
    void TearDown() override {
        ::unsetenv("KESTREL_ROOT");
        const auto secrets = kestrel_test::secrets_of(cloud->make_conf());
        for (const char* written : {"log", "stdout", "stderr"})
            EXPECT_EQ(kestrel_test::first_secret_line(root / written, secrets), "")
                << "a credential reached the module's " << written;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Where the program looks for its configuration under KESTREL_ROOT; write_config and the tests
    // that delete or replace the file all go through this path.
    [[nodiscard]] fs::path config_path() const { return root / "etc/ks_module_openstack.conf"; }

    /// The configuration of the fake cloud's demo project, as an operator writes it.
    [[nodiscard]] std::string cloud_config() const { return kestrel_test::module_config_text(cloud->make_conf()); }

    void write_config(const std::string& text) const {
        std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << text;
    }

    // Every word, the program path included, is shell-quoted before std::system runs it; ">"
    // truncates stdout and stderr under root, so each run reads back only its own output, and a
    // run killed by a signal reports code -1.
    ProgramRun run(const std::vector<std::string>& args) const {
        std::string command = kestrel::as_shell_word(KESTREL_PROGRAM);
        for (const auto& arg : args) command += " " + kestrel::as_shell_word(arg);
        const fs::path out = root / "stdout";
        const fs::path err = root / "stderr";
        command += " >" + kestrel::as_shell_word(out.string()) + " 2>" + kestrel::as_shell_word(err.string());
        const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): quoted words
        ProgramRun result;
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_text(out);
        result.err = read_text(err);
        return result;
    }
};

// Out-of-class definition of the suite-wide static declared in the fixture.
std::unique_ptr<kestrel_test::FakeCloud> OpenstackProgramTest::cloud;

// Four configurations in turn: a complete one passes with exit 0, and an unknown VM id, a missing
// kestrel-vm-id and a missing file each end with exit 2 and their own message on stderr.
TEST_F(OpenstackProgramTest, ClientCheck) {
    write_config(cloud_config());
    const ProgramRun ok = run({"-t"});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
    EXPECT_THAT(ok.protocol(), ElementsAre("Module version: 2.1.1"));
    EXPECT_THAT(ok.out, HasSubstr("Info: Identity API version: "));

    // The Kestrel VM is not in the cloud.
    write_config(cloud_config() + "kestrel-vm-id 00000000-0000-0000-0000-000000000000\n");
    const ProgramRun missing = run({"--check-client"});
    EXPECT_EQ(missing.code, 2) << missing.out << missing.err;
    EXPECT_THAT(missing.err, HasSubstr("the VM '00000000-0000-0000-0000-000000000000' does not exist in Openstack"));

    // Without kestrel-vm-id the configuration itself is refused before the
    // check could look for the VM.
    std::string without_vm;
    // Rebuilds the operator configuration without any line that starts with kestrel-vm-id, keeping
    // all other lines.
    for (const auto& line : lines_of(cloud_config()))
        if (line.rfind("kestrel-vm-id", 0) != 0) without_vm += line + "\n";
    write_config(without_vm);
    const ProgramRun no_id = run({"-t"});
    EXPECT_EQ(no_id.code, 2) << no_id.out << no_id.err;
    EXPECT_THAT(no_id.err, HasSubstr("load_module_config(): Empty configuration file parameter: kestrel-vm-id"));
    EXPECT_THAT(no_id.err, HasSubstr("Unable to load configuration from config file."));

    // With no file at all, loading fails before any cloud request, and the message names the full
    // path looked for.
    fs::remove(config_path());
    const ProgramRun no_file = run({"-t"});
    EXPECT_EQ(no_file.code, 2);
    EXPECT_THAT(no_file.err, HasSubstr("unable to open config file: " + config_path().string()));
}

// An LVM configuration that lets LVM scan every disk: -t still passes, with a
// Warning that gives the filter line to add; with that line, no Warning.
TEST_F(OpenstackProgramTest, ClientCheckWarnsOfLvmActivatingAttachedDisks) {
    // A devices section without global_filter, the case that should draw the warning.
    std::ofstream(root / "lvm.conf") << "devices {\n\tdir = \"/dev\"\n}\n";
    write_config(cloud_config() + "lvm_config " + (root / "lvm.conf").string() + "\n");
    const ProgramRun open = run({"-t"});
    EXPECT_EQ(open.code, 0) << open.out << open.err;
    EXPECT_THAT(open.protocol(), ElementsAre("Module version: 2.1.1"));
    // Warnings reach the log file only.
    const std::string log = read_text(root / "log/ks_module_openstack.log");
    EXPECT_THAT(log, HasSubstr("lets LVM scan /dev/vdb and the other disks attached"));
    EXPECT_THAT(log, HasSubstr(R"(Add to its devices section: global_filter = [ "a|^/dev/vda|", "r|.*|" ])"));
    // Removed so that the second run's log, checked below, holds only what that run wrote.
    fs::remove(root / "log/ks_module_openstack.log");

    // Truncates the same lvm.conf the configuration already names, now with the filter the warning
    // asked for.
    std::ofstream(root / "lvm.conf", std::ios::trunc)
        << "devices {\n\tglobal_filter = [ \"a|^/dev/vda|\", \"r|.*|\" ]\n}\n";
    const ProgramRun filtered = run({"-t"});
    EXPECT_EQ(filtered.code, 0) << filtered.out << filtered.err;
    EXPECT_THAT(read_text(root / "log/ks_module_openstack.log"), Not(HasSubstr("lets LVM scan")));
}

TEST_F(OpenstackProgramTest, ServerTables) {
    write_config(cloud_config());
    // Expected row format: id, name and status joined by '|'.
    const std::string vm_row = cloud->make_conf().kestrel_vm_id + "|kestrel-vm|ACTIVE";

    const ProgramRun plain = run({"-l"});
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.out, vm_row + "\n");

    const ProgramRun headed = run({"-L"});
    EXPECT_EQ(headed.code, 0) << headed.err;
    EXPECT_EQ(headed.out, "ID|Name|Status\n" + vm_row + "\n");

    const ProgramRun header = run({"-c"});
    EXPECT_EQ(header.code, 0) << header.err;
    // -c prints only the header line, with no server rows.
    EXPECT_EQ(header.out, "ID|Name|Status\n");

    // A cloud that cannot be reached: nothing on standard output, exit 2.
    write_config(cloud_config() + "compute_url http://127.0.0.1:1/compute/v2.1\n");
    const ProgramRun down = run({"-L"});
    EXPECT_EQ(down.code, 2);
    EXPECT_EQ(down.out, "");
}

TEST_F(OpenstackProgramTest, ShowBackupOptions) {
    // Run with no configuration written at all.
    const ProgramRun r = run({"--show-backup-options"});  // needs no configuration
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "script_before_snapshot\t\t : string \tExecute script before snapshot(s) creation\n"
              "script_after_snapshot\t\t : string \tExecute script after snapshot(s) creation\n"
              "execution_script_timeout\t : integer \tScript timeout, seconds\n");
}

TEST_F(OpenstackProgramTest, TemplateIsTheNewConfigurationOfAnUpgrade) {
    const fs::path fresh = root / "fresh.conf";
    fs::copy_file(config_template, fresh);

    // Nothing to carry over: mandatory keys stay, empty; optional ones go
    // (the endpoints come from the catalog, a credential may replace the
    // password).
    const ProgramRun bare = run({"-u", ":" + fresh.string() + ":"});
    EXPECT_EQ(bare.code, 0) << bare.out << bare.err;
    const auto bare_vars = variables_of(read_text(fresh));
    // Exactly two active keys remain, both mandatory and both empty.
    EXPECT_EQ(bare_vars.size(), 2u) << read_text(fresh);
    for (const char* key : {"identity_url", "kestrel-vm-id"}) {
        ASSERT_TRUE(bare_vars.count(key)) << key;
        EXPECT_EQ(bare_vars.at(key), "") << key;
    }
    // The template's commented example line must survive the rewrite unchanged.
    EXPECT_THAT(read_text(fresh), HasSubstr("#ssh_key_file /opt/kestrel/etc/ssh/id_ed25519\n"));

    // An operator's configuration merged into the template keeps its values
    // and still works.
    const fs::path old = root / "old.conf";
    // Adds curl_verbose with no value and a region to the operator's settings, to see how each is
    // carried over.
    std::ofstream(old) << cloud_config() << "curl_verbose\nregion NONE\n";
    // The template is copied again because the previous -u run rewrote fresh in place.
    fs::remove(fresh);
    fs::copy_file(config_template, fresh);
    const ProgramRun merged = run({"-u", old.string() + ":" + fresh.string() + ":"});
    ASSERT_EQ(merged.code, 0) << merged.out << merged.err;
    const auto vars = variables_of(read_text(fresh));
    EXPECT_EQ(vars.at("username"), "demo");
    EXPECT_EQ(vars.at("curl_verbose"), "yes");  // an empty old value means on
    // The old configuration never set ssh_key_file, so the merge leaves it out as an optional key.
    EXPECT_FALSE(vars.count("ssh_key_file"));

    // The merged file becomes the module's own configuration, proving it still loads and passes
    // -t.
    fs::copy_file(fresh, config_path());
    const ProgramRun check = run({"-t"});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_THAT(check.out, HasSubstr("Info: Identity URL: "));  // curl_verbose took effect

    // The keys of the credential form, which the template has commented out,
    // are carried over too.
    std::ofstream(old, std::ios::trunc) << "identity_url " << cloud->make_conf().identity_url
                                        << "\napplication_credential_id c1\napplication_credential_secret s1\n"
                                           "admin_application_credential_name k\ninterface internal\n";
    fs::remove(fresh);
    fs::copy_file(config_template, fresh);
    ASSERT_EQ(run({"-u", old.string() + ":" + fresh.string() + ":"}).code, 0);
    const auto credential_vars = variables_of(read_text(fresh));
    EXPECT_EQ(credential_vars.at("application_credential_id"), "c1");
    EXPECT_EQ(credential_vars.at("application_credential_secret"), "s1");
    EXPECT_EQ(credential_vars.at("admin_application_credential_name"), "k");
    EXPECT_EQ(credential_vars.at("interface"), "internal");
    // The old configuration here has no compute_url, so the optional endpoint key is not brought
    // back.
    EXPECT_FALSE(credential_vars.count("compute_url"));
}

TEST_F(OpenstackProgramTest, ApplicationCredentialAndTheCatalogAloneAndAWarmListing) {
    const std::string seeded = std::string(R"({"app_credentials": [{"id": "c0ffee", "name": "kestrel", "secret": ")") +
                               kestrel_test::test_credential_secret + R"("}]})";
    // Seeds an application credential in the fake cloud, matching the id and secret written into
    // the configuration below.
    cloud->control("POST", "/_fake/seed", seeded);
    const conf c = cloud->make_conf();
    // Only identity_url, the credential and the VM id are given; no endpoint URL is set, so every
    // endpoint must come from the catalog.
    write_config("identity_url " + c.identity_url + "\napplication_credential_id c0ffee\n" +
                 "application_credential_secret " + kestrel_test::test_credential_secret + "\nkestrel-vm-id " +
                 c.kestrel_vm_id + "\n");
    // Counts requests whose path ends in /auth/tokens, then clears the cloud's request log so the
    // next call counts only later requests: 1 after the check run, 0 after the warm listing.
    auto logins = [] {
        std::size_t count = 0;
        for (const auto& r : cloud->requests())
            if (std::string(r.at("path").as_string()).ends_with("/auth/tokens")) ++count;
        cloud->control("DELETE", "/_fake/requests");
        return count;
    };

    const ProgramRun check = run({"-t"});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_THAT(check.protocol(), ElementsAre("Module version: 2.1.1"));
    EXPECT_THAT(check.out, HasSubstr("Compute endpoint: " + c.compute_url +
                                     " (from the catalog: interface public, any region)"));
    EXPECT_THAT(check.out, HasSubstr("Volume endpoint: " + c.volume_url +
                                     " (from the catalog: interface public, any region)"));
    EXPECT_THAT(check.out, HasSubstr("Image endpoint: " + cloud->http_base() +
                                     "/image (from the catalog: interface public, any region)"));
    EXPECT_EQ(logins(), 1U) << "one login, kept for the rest of the run";

    // The next run takes the token from the cache: no login at all.
    const std::string vm_row = c.kestrel_vm_id + "|kestrel-vm|ACTIVE";
    const ProgramRun warm = run({"-l"});
    EXPECT_EQ(warm.code, 0) << warm.err;
    EXPECT_EQ(warm.out, vm_row + "\n");
    EXPECT_EQ(logins(), 0U);

    // A region the catalog lacks fails the check and says what was looked for.
    write_config(read_text(config_path()) + "region RegionThree\n");
    const ProgramRun lost = run({"-t"});
    EXPECT_EQ(lost.code, 2);
    EXPECT_THAT(lost.err, HasSubstr("Compute endpoint: the catalog has no endpoint of service type compute with "
                                    "interface public in region RegionThree"));
}

}  // namespace
