// The restore parameters: their listing, the checks before a restore against
// the fake cloud, the network choice and the reading of every value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "openstack_module/restore_support.h"

namespace {

using ::testing::ElementsAre;
using namespace restore_test;

// Fixture for the restore-parameter tests. The inherited SetUp resets the shared fake cloud and
// gives each test a fresh temporary root with empty restore and snapshot directories, so every
// test starts from the cloud's seed alone.
class RestoreParametersTest : public RestoreCloudTest {
protected:
    // Captures the module's log lines. Tests check them with contains and count, and print
    // log.dump() when an expectation fails.
    kestrel_test::LogCapture log;
};

// Splits text at each '\n'. getline drops the separators, and a trailing newline yields no empty
// last element, so twelve printed lines give exactly twelve elements; empty text gives an empty
// vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(RestoreParametersTest, ListingPrintsTwelveLinesWithTheCloudsValues) {
    // Seeds one more image. The asserts below then make sure the cloud holds exactly the two
    // network ids and two image ids that the expected lines are built from.
    cloud().control("POST", "/_fake/seed", R"({"images": [{"name": "second"}]})");
    // The ids are read in the cloud's order, which is the order the listing must print them in.
    const auto networks = ids("networks");
    const auto images = ids("images");
    const auto groups = ids("server_groups");
    const auto types = ids("volume_types");
    ASSERT_EQ(networks.size(), 2U);
    ASSERT_EQ(images.size(), 2U);
    auto module = make_module();

    // Capture has to start before the call. GetCapturedStdout ends it and returns everything
    // printed in between.
    testing::internal::CaptureStdout();
    module->list_restore_parameters();
    const auto lines = lines_of(testing::internal::GetCapturedStdout());

    // Each line has the form name, type, default or choices joined by "##SEP##", description, and
    // a closing ':'. Network choices end with ORIGINAL and server groups with NONE. Flavors are
    // listed by the cloud's own ids, not by UUIDs.
    EXPECT_THAT(lines,
                ElementsAre(
                    "dd_block_size: unsigned ::Block size for dd operations, Megabytes:",
                    "keep_original_vm_name: bool :false:Set this flag when necessary to obtain server with original "
                    "name after the restore:",
                    "network_uuid: UUID :" + networks[0] + "##SEP##" + networks[1] +
                        "##SEP##ORIGINAL:UUID of network to use for the new server. Set it to ORIGINAL for restore "
                        "with stored network:",
                    "fixed_ip: IPv4 ::Fixed IP address to use for the new server:",
                    "image_uuid: UUID :" + images[0] + "##SEP##" + images[1] +
                        ":Operation system image UUID to use for the new server:",
                    "new_name: string ::Specifies the name that will be used for VM at restore:",
                    "remove_volumes_at_restore_failure: bool :false:Set this flag when necessary to remove created "
                    "volumes if an error occurred when creating a VM from backup:",
                    "server_group_id: UUID :" + groups[0] +
                        "##SEP##NONE:UUID of server group to use for the new server. Set it to NONE for restore "
                        "without server group:",
                    "flavor_id: UUID :42##SEP##1##SEP##2##SEP##3:UUID of flavor to use for the new server:",
                    "volume_type_id: UUID :" + types[0] + "##SEP##" + types[1] +
                        ":UUID of volume type to use for the new server's volumes:",
                    "server_availability_zone_name: string :nova:Name of available availabilty zone:",
                    "root_disk_as: string :image##SEP##volume:Restore the root disk of a server booted from an image "
                    "as an image or as a bootable volume:"))
        << log.dump();
}

TEST_F(RestoreParametersTest, ListingPrintsNothingWhenALookupFails) {
    // The path is a pattern, so every GET under the images path answers 500. The listing must then
    // print no line at all, not a partial list, and log which lookup failed.
    cloud().fault(R"({"method": "GET", "path": "/compute/v2.1/images.*", "status": 500})");
    auto module = make_module();
    testing::internal::CaptureStdout();
    module->list_restore_parameters();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.contains(
        "virtual void KsModuleOpenstack::list_restore_parameters(): unable to get list of available images"))
        << log.dump();
}

// Every check in its order, one parameter set per row: the expected Error
// text, or empty when the restore may go on.
TEST_F(RestoreParametersTest, BeforeRestoreChecksEachParameter) {
    // This id is written into net_uuids below. The rows that name no network then fall back to the
    // recorded network and pass instead of being refused for lack of one.
    const std::string private_net = network_id("private");
    const std::string image = ids("images").at(0);
    const std::string group = ids("server_groups").at(0);
    // A well-formed UUID that no seeded object has: it passes every format check and fails every
    // lookup.
    const std::string missing = "0f0e0d0c-0b0a-4999-8888-777766665555";
    write_text(snapshot_dir_ / "net_uuids", private_net + "\n");

    // params become the module's special parameters. error is a substring expected in the log;
    // empty means before_restore must return true and log no Error line.
    struct Case {
        std::map<std::string, std::string> params;
        std::string error;
    };
    const std::vector<Case> cases{
        {{}, ""},
        {{{"image_uuid", "not-a-uuid"}}, ": invalid value of image_uuid parameter provided: 'not-a-uuid'"},
        {{{"image_uuid", missing}}, ": unable to find image with id: '" + missing + "' among openstack images"},
        {{{"image_uuid", image}}, ""},
        {{{"server_group_id", "NONE"}}, ""},
        {{{"server_group_id", group}}, ""},
        {{{"server_group_id", "x1"}}, ": invalid value of server_group_id parameter provided: 'x1'"},
        {{{"server_group_id", missing}},
         ": unable to find server group with id: '" + missing + "' among openstack server groups: " + group +
             "(anti-affinity-group)"},
        {{{"network_uuid", "ORIGINAL"}}, ""},
        {{{"network_uuid", "net"}}, ": invalid value of network_uuid parameter provided: 'net'"},
        {{{"network_uuid", missing}}, ": unable to find the specified network '" + missing + "' among available"},
        {{{"fixed_ip", "10.0.0.9"}}, ": value for restore option 'fixed_ip' is set, however option 'network_uuid' is "
                                     "not set"},
        {{{"fixed_ip", "10.0.0.9"}, {"network_uuid", "ORIGINAL"}}, "'fixed_ip' is set, however option"},
        {{{"fixed_ip", "10.0.0.300"}, {"network_uuid", private_net}},
         ": Invalid user-specified IP address: '10.0.0.300'"},
        {{{"fixed_ip", "10.0.0.2"}, {"network_uuid", private_net}},
         ": user-specified IP address '10.0.0.2' is already in use by VM: '"},
        {{{"fixed_ip", "10.0.0.9"}, {"network_uuid", private_net}}, ""},
        {{{"flavor_id", "42"}}, ""},  // not a UUID, but the cloud's own id
        {{{"flavor_id", "99"}}, ": unable to find the specified flavor: '99' among available flavors: 42(m1.nano), 1(m1.tiny)"},
        {{{"volume_type_id", "fast"}}, ": invalid value of volume_type_id parameter provided: 'fast'"},
        {{{"volume_type_id", missing}}, ": unable to find the specified volume type: '" + missing + "'"},
        {{{"volume_type_id", ids("volume_types").at(1)}}, ""},
        {{{"server_availability_zone_name", "nova"}}, ""},
        {{{"server_availability_zone_name", "internal"}},
         ": unable to find the specified availability zone name: 'internal' among available availability zones: "
         "nova"},
        {{{"root_disk_as", "volume"}}, ""},
        {{{"root_disk_as", "Volume"}}, ": unknown value of root_disk_as parameter: 'Volume' among: image, volume"},
        // The checks stop at the first failing parameter, image first.
        {{{"image_uuid", "bad"}, {"flavor_id", "99"}}, "image_uuid parameter provided: 'bad'"},
    };
    // Each row gets a new module and a cleared log, so Error counts and messages belong to that
    // row alone.
    for (const auto& c : cases) {
        log.clear();
        auto module = make_module(c.params);
        const bool ok = module->before_restore();
        std::string label;
        // Builds a label for failure messages. std::map iterates keys in sorted order, so the
        // label is stable.
        for (const auto& [k, v] : c.params) label += k + "=" + v + " ";
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << label << "\n" << log.dump();
            EXPECT_EQ(log.count("Error:"), 0) << label << "\n" << log.dump();
        } else {
            EXPECT_FALSE(ok) << label;
            EXPECT_TRUE(log.contains("Error: virtual bool KsModuleOpenstack::before_restore()"))
                << label << "\n" << log.dump();
            EXPECT_TRUE(log.contains(c.error)) << label << "\nwanted: " << c.error << "\n" << log.dump();
            // Exactly one Error line: the first failing check logs once and ends before_restore.
            // The last row shows this with two bad parameters.
            EXPECT_EQ(log.count("Error:"), 1) << label << "\n" << log.dump();
        }
    }
}

// With without_deployment_restore set, the bad image_uuid goes unchecked. Only the task message
// and the existence of the restore directory matter.
TEST_F(RestoreParametersTest, BeforeRestoreNeedsTheRestoreDirectoryButNothingElseWithoutDeployment) {
    auto module = make_module({{"image_uuid", "bad"}});
    module->without_deployment_restore = true;
    EXPECT_TRUE(module->before_restore()) << log.dump();
    EXPECT_TRUE(log.contains("Got a task to restore an archive rec-1"));

    // restore_dir_ is the module's tmp_operation_directory. Removing it makes the same module
    // fail, and the message names the directory.
    std::filesystem::remove_all(restore_dir_);
    EXPECT_FALSE(module->before_restore());
    EXPECT_TRUE(log.contains("): directory '" + restore_dir_.string() + "' doesn't exist")) << log.dump();
}

TEST_F(RestoreParametersTest, NetworkChoiceFromTheRecordedNetworks) {
    const std::string private_net = network_id("private");
    const std::string public_net = network_id("public");
    // A well-formed UUID that no network in the cloud has.
    const std::string gone = "11111111-2222-4333-8444-555555555555";

    {  // No file: refused with the labels.
        // No net_uuids file and no network_uuid: with two networks in the cloud, the restore is
        // refused. The message lists each network as id(label).
        auto module = make_module();
        EXPECT_FALSE(module->before_restore());
        EXPECT_TRUE(log.contains(": a network wasn't specified in restore parameters but there are 2 networks "
                                 "aiavalable: " +
                                 private_net + "(private), " + public_net + "(public)"))
            << log.dump();
    }
    {  // Empty file.
        // An empty file counts as no recorded networks, and the restore is still refused.
        write_text(snapshot_dir_ / "net_uuids", "");
        auto module = make_module();
        EXPECT_FALSE(module->before_restore());
        EXPECT_TRUE(log.contains("also no backuped networks.")) << log.dump();
        EXPECT_TRUE(log.contains("Networks aiavalable: " + private_net + "(private)")) << log.dump();
    }
    {  // None of the recorded networks exists any more.
        // Every recorded id is gone, so nothing is left to fall back on.
        write_text(snapshot_dir_ / "net_uuids", gone + "\n");
        auto module = make_module();
        EXPECT_FALSE(module->before_restore());
        EXPECT_TRUE(log.contains("also no original server network(s) found in platform")) << log.dump();
    }
    {  // One recorded network is gone: a Warning, the other is used; cloud order wins.
        // Clears the messages of the earlier blocks, so only this block's Warning can satisfy the
        // check below.
        log.clear();
        auto module = make_module();
        // The file is written after the module is made, so it is read during before_restore, not
        // when the module is built.
        write_text(snapshot_dir_ / "net_uuids", public_net + "\n" + gone + "\n");
        ASSERT_TRUE(module->before_restore()) << log.dump();
        // restore_networks keeps only the recorded ids the cloud still has; gone is dropped.
        EXPECT_THAT(module->restore_networks, ElementsAre(public_net));
        EXPECT_TRUE(log.contains("Warning: VM backuped with 2 original network(s), but now available only 1 "
                                 "neworks. VM will be restored with available networks: " +
                                 public_net))
            << log.dump();
    }
    {  // A named network: the file is not read.
        // The file is removed, so a read of it would fail. A named network passes without it, and
        // restore_networks stays empty.
        std::filesystem::remove(snapshot_dir_ / "net_uuids");
        auto module = make_module({{"network_uuid", public_net}});
        EXPECT_TRUE(module->before_restore()) << log.dump();
        EXPECT_TRUE(module->restore_networks.empty());
    }
}

TEST_F(RestoreParametersTest, ReadingOfTheValues) {
    struct Case {
        std::string value;
        unsigned stored;
        bool out_of_range;
    };
    // dd_block_size must lie in [1, 100]. 0, 101 and -1 are all logged and replaced by the default
    // 5, while 1 and 100 are stored as given.
    for (const Case& c : std::vector<Case>{{"0", 5, true}, {"101", 5, true}, {"-1", 5, true}, {"100", 100, false},
                                           {"1", 1, false}}) {
        log.clear();
        auto module = make_module({{"dd_block_size", c.value}});
        (void)module->read_restore_parameters();
        EXPECT_EQ(module->dd_block_size, c.stored) << c.value;
        EXPECT_EQ(log.contains("for parameter 'dd_block_size' is out of range [1, 100]\nThe default value will be "
                               "used: 5 (MB)"),
                  c.out_of_range)
            << c.value << "\n" << log.dump();
    }
    // A value that is not a number throws rather than falling back to the default.
    EXPECT_THROW((void)make_module({{"dd_block_size", "big"}})->read_restore_parameters(), std::exception);

    for (const auto& [value, keep] : std::vector<std::pair<std::string, bool>>{
             {"true", true}, {"t", true}, {"y", true}, {"yes", false}, {"True", false}}) {
        auto module = make_module({{"keep_original_vm_name", value}, {"remove_volumes_at_restore_failure", value}});
        EXPECT_EQ(module->read_restore_parameters().keep_name, keep) << value;
        // remove_volumes_at_restore_failure is expected true for every one of these values, so its
        // reading differs from keep_original_vm_name's.
        EXPECT_TRUE(module->remove_volumes_at_restore_failure) << value;
    }

    // The values here are not checked for format; read_restore_parameters copies them into the
    // choices as given.
    auto module = make_module({{"network_uuid", "ORIGINAL"},
                               {"fixed_ip", "10.0.0.9"},
                               {"flavor_id", "2"},
                               {"server_availability_zone_name", "nova"},
                               {"image_uuid", "img"},
                               {"volume_type_id", "vt"},
                               {"new_name", "copy"},
                               {"server_group_id", ""}});
    // Set directly, as before_restore would after choosing from net_uuids. With network_uuid
    // ORIGINAL, these become network_ids.
    module->restore_networks = {"n1", "n2"};
    const auto choices = module->read_restore_parameters();
    // ORIGINAL yields no single network id, only the list in network_ids.
    EXPECT_EQ(choices.server.network_id, "");
    EXPECT_THAT(choices.server.network_ids, ElementsAre("n1", "n2"));
    EXPECT_EQ(choices.server.fixed_ip, "10.0.0.9");
    EXPECT_EQ(choices.server.flavor, "2");
    EXPECT_EQ(choices.server.availability_zone, "nova");
    EXPECT_EQ(choices.image_id, "img");
    EXPECT_EQ(choices.volume_type, "vt");
    EXPECT_EQ(choices.new_name, "copy");
    // Passed empty: the group is used (and is none); "NONE": not used; absent: the recorded one later.
    EXPECT_TRUE(choices.server_group_passed);
    EXPECT_TRUE(choices.server.use_server_group);
    EXPECT_EQ(choices.server.server_group, "");
    // NONE turns the server group off. An absent parameter leaves server_group_passed false.
    EXPECT_FALSE(make_module({{"server_group_id", "NONE"}})->read_restore_parameters().server.use_server_group);
    EXPECT_FALSE(make_module()->read_restore_parameters().server_group_passed);
    EXPECT_FALSE(choices.root_disk_as_volume);
    // root_disk_as "volume" sets the flag; without the parameter it is false.
    EXPECT_TRUE(make_module({{"root_disk_as", "volume"}})->read_restore_parameters().root_disk_as_volume);
}

}  // namespace
