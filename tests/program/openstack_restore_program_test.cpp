// Whole-program tests of the restore parameters: "-o" prints the twelve
// parameter lines with the fake cloud's values, and nothing when the cloud
// cannot be asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/fake_cloud_fixture.h"
#include "support/module_config_text.h"
#include "utils/shell_word.h"

namespace {

namespace fs = std::filesystem;
using ::testing::SizeIs;

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Shares one fake cloud across the suite; each test starts from a reset cloud and a configuration
// file written in SetUp.
class OpenstackRestoreProgramTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<kestrel_test::FakeCloud> cloud;
    static void SetUpTestSuite() { cloud = std::make_unique<kestrel_test::FakeCloud>(); }
    static void TearDownTestSuite() { cloud.reset(); }

    fs::path root;

    void SetUp() override {
        cloud->reset();
        std::string pattern = (fs::temp_directory_path() / "ks_osrestore_XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        ::setenv("KESTREL_ROOT", root.c_str(), 1);
        fs::create_directories(root / "etc");
        fs::create_directories(root / "log");
        // The operator configuration for the cloud's demo project, in place before every test; the
        // second test deletes it.
        std::ofstream(root / "etc/ks_module_openstack.conf") << kestrel_test::module_config_text(cloud->make_conf());
    }
    void TearDown() override {
        ::unsetenv("KESTREL_ROOT");
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    /// Exit code and the standard-output lines that are not log lines.
    std::pair<int, std::vector<std::string>> run(const std::vector<std::string>& args) const {
        // stderr goes to /dev/null and stdout to a file under root; stdout lines starting with "["
        // are log lines and are dropped, and a run not ending normally reports -1.
        std::string command = kestrel::as_shell_word(KESTREL_PROGRAM);
        for (const auto& arg : args) command += " " + kestrel::as_shell_word(arg);
        command += " >" + kestrel::as_shell_word((root / "stdout").string()) + " 2>/dev/null";
        const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): quoted words
        std::vector<std::string> lines;
        std::istringstream in(read_text(root / "stdout"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("[", 0) != 0) lines.push_back(line);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines};
    }
};

TEST_F(OpenstackRestoreProgramTest, RestoreParametersListTheCloudsValues) {
    const auto state = cloud->control("GET", "/_fake/state");
    std::vector<std::string> networks;
    // Network ids in the order the fake cloud's state lists them; the expected choices in lines[2]
    // follow this order.
    for (const auto& n : state.at("networks").as_array()) networks.emplace_back(n.at("id").as_string());
    ASSERT_THAT(networks, SizeIs(2));

    const auto [code, lines] = run({"-o"});
    EXPECT_EQ(code, 0);
    ASSERT_THAT(lines, SizeIs(12));
    EXPECT_EQ(lines[0], "dd_block_size: unsigned ::Block size for dd operations, Megabytes:");
    // The choices are the two network ids and ORIGINAL, joined by "##SEP##".
    EXPECT_EQ(lines[2], "network_uuid: UUID :" + networks[0] + "##SEP##" + networks[1] +
                            "##SEP##ORIGINAL:UUID of network to use for the new server. Set it to ORIGINAL for "
                            "restore with stored network:");
    EXPECT_EQ(lines[10], "server_availability_zone_name: string :nova:Name of available availabilty zone:");
    EXPECT_EQ(lines[11], "root_disk_as: string :image##SEP##volume:Restore the root disk of a server booted from an "
                         "image as an image or as a bootable volume:");
}

TEST_F(OpenstackRestoreProgramTest, NothingIsListedWhenTheCloudCannotBeAsked) {
    // With no configuration the cloud cannot be asked: the run still exits 0, but prints no
    // parameter lines.
    fs::remove(root / "etc/ks_module_openstack.conf");
    const auto [code, lines] = run({"-o"});
    EXPECT_EQ(code, 0);
    EXPECT_THAT(lines, SizeIs(0));
}

}  // namespace
