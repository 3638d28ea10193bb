// Compute operations on single servers against the fake cloud: reading a
// configuration, server groups, creation bodies, status and deletion.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/ops_fixture.h"
#include "openstack_api/test_samples.h"
#include "support/poll_limit.h"

namespace json = boost::json;
using kestrel::openstack::openstack_server_error;
using kestrel_test::AnswerCase;

namespace {

// Test fixture on top of CloudOps. Each helper lets the fake cloud assign an id and returns it, so
// the tests refer to objects only by ids they were handed.
class ComputeOps : public kestrel_test::CloudOps {
protected:
    // A server as the seed makes it; its id.
    std::string seed_server(const std::string& server_json) {
        // seed takes a whole state document, so the server goes inside a one-element "servers"
        // array. The first id in the answer's "servers" array belongs to that server, which means
        // each call seeds exactly one server.
        return std::string(seed("{\"servers\": [" + server_json + "]}").at("servers").at(0).as_string());
    }
    // Reads the id of the first server group in the fake cloud's state. at(0) throws when the
    // state holds no group, so tests that call this depend on the state having at least one group.
    std::string group_id() { return std::string(state().at("server_groups").at(0).at("id").as_string()); }
    // A bootable, available volume to boot a new server from.
    std::string boot_volume() {
        // Seeds one volume that is both bootable and available, the two things a boot from a
        // volume needs, and returns the first id listed under "volumes" in seed's answer.
        return std::string(seed(R"({"volumes": [{"size": 1, "name": "boot", "bootable": true, "status": "available"}]})")
                               .at("volumes")
                               .at(0)
                               .as_string());
    }
};

// The seed first adds the key pair and then a server that sits in the existing group, boots from
// the first of two volumes and is on two networks. That gives every member of server_conf a known
// value to compare.
TEST_F(ComputeOps, ServerConfigReadsEveryMemberOfASeededServer) {
    seed(R"({"keypairs": [{"name": "k2", "fingerprint": "aa:bb"}]})");
    const std::string group = group_id();
    const std::string id = seed_server(R"({"name": "web", "key_name": "k2", "metadata": {"k": "v"},
        "volumes": [{"size": 1, "bootable": true}, {"size": 2}], "server_group": ")" + group + R"(",
        "networks": [{"name": "private", "fixed_ip": "10.0.0.5"}, {"name": "public", "fixed_ip": "172.24.4.9"}]})");

    server_conf configuration;
    // The two flags are both true here. The failing /os-server-groups case in
    // ServerConfigRefusesBadAnswers shows that the first flag adds the server-group lookup. The
    // later call with both flags false leaves host and group id empty.
    ASSERT_EQ(api().get_server_config(id, configuration, true, true), 0) << log_.dump();
    EXPECT_EQ(configuration.id, id);
    EXPECT_EQ(configuration.name, "web");
    EXPECT_EQ(configuration.status, "ACTIVE");
    EXPECT_EQ(configuration.tenant_id, cloud().project_id("demo"));
    // Metadata values are stored as serialized JSON text. The seeded string v therefore comes back
    // with its quotes, as "\"v\"", not as v.
    EXPECT_EQ(configuration.metadata, (std::vector<std::pair<std::string, std::string>>{{"k", "\"v\""}}));
    EXPECT_EQ(configuration.image_id, "");  // booted from a volume
    EXPECT_EQ(configuration.flavor_id, "1");
    // Two networks: the key of the last one remains, the addresses of both.
    EXPECT_EQ(configuration.network_name, "public");
    ASSERT_EQ(configuration.addresses.size(), 2U);
    EXPECT_EQ(configuration.addresses[0].address, "10.0.0.5");
    // ip_version is kept as text, so an IPv4 address gives the string "4" and not a number.
    EXPECT_EQ(configuration.addresses[0].ip_version, "4");
    EXPECT_EQ(configuration.addresses[0].type, "fixed");
    EXPECT_FALSE(configuration.addresses[0].mac_address.empty());
    EXPECT_EQ(configuration.addresses[1].address, "172.24.4.9");
    // The seed set neither availability zone nor disk config. These two values are what the fake
    // cloud reports for such a server.
    EXPECT_EQ(configuration.availability_zone, "nova");
    EXPECT_EQ(configuration.disk_config, "MANUAL");
    EXPECT_EQ(configuration.key_name, "k2");
    // The fingerprint is not part of the server answer. It is found in the key pair list by
    // key_name, and the pair seeded above as "k2" carries "aa:bb".
    EXPECT_EQ(configuration.key_fingerprint, "aa:bb");
    EXPECT_EQ(configuration.security_groups, std::vector<std::string>{"default"});
    EXPECT_EQ(configuration.host, "compute-1");
    EXPECT_EQ(configuration.hypervisor_hostname, "compute-1.local");
    EXPECT_FALSE(configuration.instance_name.empty());
    // Both seeded volumes count, the bootable one and the data one.
    EXPECT_EQ(configuration.attached_volumes.size(), 2U);
    EXPECT_EQ(configuration.server_group_id, group);

    // The hypervisor of the server, by its host name.
    ASSERT_EQ(api().get_hypervisor_info(configuration), 0) << log_.dump();
    // get_hypervisor_info finds the hypervisor through members that get_server_config filled in.
    // It therefore runs only after a successful configuration read.
    EXPECT_EQ(configuration.hypervisor_type, "QEMU");
    EXPECT_EQ(configuration.hypervisor_ip, "127.0.0.1");
    // The Info line names the server, its id, the hypervisor host name and the instance name, all
    // taken from the configuration just read.
    EXPECT_TRUE(log_.contains("Info: Server: web, ID: " + id + " is running on hypervisor: compute-1.local as instance: " +
                              configuration.instance_name));

    // With the user's token the service leaves out host and instance.
    server_conf user_view;
    // Both flags are false. The member checks that follow show that host and server_group_id stay
    // empty.
    ASSERT_EQ(api().get_server_config(id, user_view, false, false), 0);
    EXPECT_EQ(user_view.host, "");
    EXPECT_EQ(user_view.server_group_id, "");
}

TEST_F(ComputeOps, ServerConfigOfTheUpstreamSample) {
    // The "/servers/0e44" pattern is matched against the path. The full id passed below starts
    // with those characters, so the served sample answers it.
    serve("GET", "/servers/0e44", 200, kestrel_test::sample("compute/servers/server-get-resp.json"));
    server_conf configuration;
    ASSERT_EQ(api().get_server_config("0e44cc9c-e052-415d-afbf-469b0d384170", configuration, false, true), 0)
        << log_.dump();
    EXPECT_EQ(configuration.name, "new-server-test");
    EXPECT_EQ(configuration.image_id, "70a599e0-31e7-49b7-b260-868f441e862b");
    // The sample's metadata value also arrives as JSON text, quotes included.
    EXPECT_EQ(configuration.metadata,
              (std::vector<std::pair<std::string, std::string>>{{"My Server Name", "\"Apache1\""}}));
    EXPECT_EQ(configuration.access_ipv4, "1.2.3.4");
    EXPECT_EQ(configuration.network_name, "private");
    ASSERT_EQ(configuration.addresses.size(), 1U);
    EXPECT_EQ(configuration.addresses[0].mac_address, "00:0c:29:0d:11:74");
    // Attached volume ids are kept in the order the sample lists them.
    EXPECT_EQ(configuration.attached_volumes, (std::vector<std::string>{"volume_id1", "volume_id2"}));
    EXPECT_EQ(configuration.host, "b8b357f7100d4391828f2177c922ef93");
    EXPECT_EQ(configuration.instance_name, "instance-00000001");
    // A null key name: nothing stored, no key pair list fetched.
    EXPECT_EQ(configuration.key_name, "");
    // The sample's key name is null. Apart from leaving key_name empty, a null skips the
    // /os-keypairs request entirely, so not a single request to that path is recorded.
    EXPECT_TRUE(requests_to("GET", "/os-keypairs").empty());
}

// The flavor comes embedded in the server (microversion 2.47): its sizes
// stay readable when the flavor itself was deleted. An answer that only
// links the flavor (an older service) tells no ephemeral size and fails.
TEST_F(ComputeOps, ServerFlavorIsReadFromTheServer) {
    // The flavor has nonzero ephemeral and swap sizes, so the checks can tell sizes read from the
    // server's embedded flavor apart from empty ones.
    seed(R"({"flavors": [{"id": "9", "name": "eph", "ephemeral": 10, "swap": 512}]})");
    const std::string id = seed_server(R"({"name": "web", "flavor": "9"})");
    kestrel::openstack::openstack_flavor flavor;
    ASSERT_EQ(api().get_server_flavor(id, flavor), 0) << log_.dump();
    EXPECT_EQ(flavor.name, "eph");
    EXPECT_EQ(flavor.ephemeral, 10U);
    EXPECT_EQ(flavor.swap, 512U);

    // The trailing "$" anchors the pattern, so only GET on the server "old" gets the sample, and
    // paths below it are not matched.
    serve("GET", "/servers/old$", 200, kestrel_test::sample("compute/servers/server-get-resp.json"));
    // The sample only links its flavor. With no ephemeral size in it, the call returns 6 and logs
    // a line that names the server.
    EXPECT_EQ(api().get_server_flavor("old", flavor), 6);
    EXPECT_TRUE(log_.contains(": the answer shows no ephemeral disk size of the flavor of server old")) << log_.dump();
}

TEST_F(ComputeOps, ServerConfigRefusesBadAnswers) {
    // Parsed once. Each case below changes its own copy, so cases cannot affect one another.
    const json::value good = json::parse(kestrel_test::sample("compute/servers/server-get-resp.json"));
    // The sample with one member of "server" replaced (or removed when null).
    const auto with = [&](const std::string& member, const std::string& value) {
        json::value copy = good;
        // json::parse turns the text into a value. The text "null" leaves the member present,
        // holding a JSON null.
        copy.at("server").as_object()[member] = json::parse(value);
        return json::serialize(copy);
    };
    // A message that starts with ':' follows the signature.
    std::vector<AnswerCase> cases{
        {"error status", 500, R"({"computeFault": {"code": 500}})", 6, ": unable to get info for server: "},
        {"not JSON", 200, "<html>", 6, "parse_result_string(const std::string&, boost::json::value&): json parsing failed"},
        {"empty object", 200, "{}", 6, ": server object is empty"},
        {"server no object", 200, R"({"server": []})", 6, ": json value is not an object"},
        {"server empty", 200, R"({"server": {}})", 6, ": json object is empty. Expected server info"},
        {"host null (never scheduled)", 200, with("OS-EXT-SRV-ATTR:host", "null"), 6, ": exception:"},
        {"name a number", 200, with("name", "5"), 6, ": exception:"},
        {"no security groups", 200, with("security_groups", "[]"), 6, ": security groups array is empty"},
        {"security groups no array", 200, with("security_groups", "{}"), 6,
         ": json is not an array of security groups"},
        {"security group empty", 200, with("security_groups", "[{}]"), 6,
         ": json object value is empty. Expected security group info"},
        // The sample's server boots from its image: with no volume it has
        // no root disk only when it names no image either.
        {"no attached volumes", 200,
         [&] {
             // The volume list is emptied first. Then the image is set to an empty string, so the
             // server has neither an image nor a volume to boot from.
             json::value copy = json::parse(with("os-extended-volumes:volumes_attached", "[]"));
             copy.at("server").as_object()["image"] = "";
             return json::serialize(copy);
         }(),
         6, ": attached volumes array is empty"},
        {"booted from an image, no volume", 200, with("os-extended-volumes:volumes_attached", "[]"), 0, ""},
        {"attached volume no object", 200, with("os-extended-volumes:volumes_attached", "[\"v\"]"), 6,
         ": json value is not an object: attached volume"},
        {"metadata no object", 200, with("metadata", "[]"), 6, ": json value is not an object: server metadata"},
        {"flavor a string", 200, with("flavor", "\"1\""), 6, ": json value is not an object: flavor"},
        {"flavor empty", 200, with("flavor", "{}"), 6, ": json object value is empty. Expected flavor info"},
        {"addresses no object", 200, with("addresses", "[]"), 6, ": json value is not an object: addresses"},
        {"network no array", 200, with("addresses", R"({"net": {}})"), 6, ": json is not an array of addresses"},
        {"network empty", 200, with("addresses", R"({"net": []})"), 6, ": Addresses array is empty"},
        {"address no object", 200, with("addresses", R"({"net": [1]})"), 6,
         ": json value is not an object: address"},
        {"address empty", 200, with("addresses", R"({"net": [{}]})"), 6,
         ": json object value is empty. Expected address info"},
        // Accepted with an Info line or silently.
        {"image of a strange kind", 200, with("image", "42"), 0, ""},
        {"image empty", 200, with("image", "{}"), 0, ""},
        {"metadata empty", 200, with("metadata", "{}"), 0, ""},
        {"no network adapters", 200, with("addresses", "{}"), 0, ""},
    };
    // This is the prefix that get_server_config puts on its error lines. Cases that start with ':'
    // are completed with it below.
    const std::string signature = "Error: int curlAPI::get_server_config(const std::string&, server_conf&, bool, bool)";
    for (auto& c : cases) {
        // Only messages that start with ':' get the prefix. ": server object is empty" becomes the
        // signature followed by that text. The "not JSON" message names parse_result_string and is
        // matched as it stands.
        if (c.message.starts_with(':')) c.message = signature + c.message;
    }
    // The lambda builds a fresh server_conf for every case, so no member left over from an earlier
    // answer can make a later case pass.
    answer_cases("GET", "/servers/s1$", cases, [&](const AnswerCase&) {
        server_conf configuration;
        return api().get_server_config("s1", configuration, false, false);
    });

    server_conf configuration;
    // The empty-addresses case is run again on its own. It returns 0, and the Info line it writes
    // can then be looked for in the log.
    serve("GET", "/servers/s1$", 200, with("addresses", "{}"));
    ASSERT_EQ(api().get_server_config("s1", configuration, false, false), 0);
    EXPECT_TRUE(log_.contains("Info: int curlAPI::get_server_config(const std::string&, server_conf&, bool, bool): "
                              "json object's 'address' value is empty. VM: 's1' doesn't have network adapters"));

    // Once the served answer is dropped, the request reaches the fake cloud itself. That cloud has
    // no server "s1", so the call returns 6.
    drop("GET", "/servers/s1$");
    EXPECT_EQ(api().get_server_config("s1", configuration, false, false), 6);
    serve("GET", "/servers/s1$", 200, json::serialize(good));
    // Here the server answer is good and only the group list fails with 500. With the first flag
    // true, that lookup failure makes the whole call return 6.
    serve("GET", "/os-server-groups$", 500, "");
    EXPECT_EQ(api().get_server_config("s1", configuration, true, false), 6);
    EXPECT_TRUE(log_.contains(": Unable to get server group id for server: s1"));
}

TEST_F(ComputeOps, KeyPairListFailureKeepsTheConfiguration) {
    const std::string id = seed_server(R"({"name": "web", "key_name": "default-key", "volumes": [{"size": 1}]})");
    // Only the key pair list fails. The call still returns 0: key_name comes from the server
    // answer, the fingerprint stays empty, and the failure is logged.
    serve("GET", "/os-keypairs$", 500, R"({"computeFault": {"code": 500, "message": "boom"}})");
    server_conf configuration;
    EXPECT_EQ(api().get_server_config(id, configuration, false, false), 0);
    EXPECT_EQ(configuration.key_name, "default-key");
    EXPECT_EQ(configuration.key_fingerprint, "");
    EXPECT_TRUE(log_.contains("get_server_config(const std::string&, server_conf&, bool, bool): unable to get list of keypair"));
}

TEST_F(ComputeOps, KeyPairsAreAskedForOnlyAfterTheServerWasRead) {
    seed(R"({"keypairs": [{"name": "k2", "fingerprint": "aa:bb"}]})");
    json::value answer = json::parse(kestrel_test::sample("compute/servers/server-get-resp.json"));
    answer.at("server").as_object()["key_name"] = "k2";  // before "security_groups" in the sample
    // An empty security group array makes the server read fail even though key_name is set. No
    // /os-keypairs request goes out, so the key lookup runs only after the whole server was read.
    answer.at("server").as_object()["security_groups"] = json::array();
    serve("GET", "/servers/s1$", 200, json::serialize(answer));
    server_conf configuration;
    EXPECT_EQ(api().get_server_config("s1", configuration, false, false), 6);
    EXPECT_TRUE(requests_to("GET", "/os-keypairs").empty());

    // An empty security group array fails, but the member left out entirely is accepted. With it
    // erased the read succeeds, and the fingerprint is looked up.
    answer.at("server").as_object().erase("security_groups");
    serve("GET", "/servers/s1$", 200, json::serialize(answer));
    ASSERT_EQ(api().get_server_config("s1", configuration, false, false), 0) << log_.dump();
    EXPECT_EQ(configuration.key_fingerprint, "aa:bb");
    // A successful read asks for the key pair list exactly once.
    EXPECT_EQ(requests_to("GET", "/os-keypairs").size(), 1U);
}

TEST_F(ComputeOps, ServerGroupOfAServer) {
    const std::string group = group_id();
    const std::string member = seed_server(R"({"volumes": [{"size": 1}], "server_group": ")" + group + "\"}");
    const std::string loner = seed_server(R"({"volumes": [{"size": 1}]})");
    // The "unchanged" sentinel shows whether the call writes its output. For a server in no group
    // it returns 0 and leaves the string as it was.
    std::string found = "unchanged";
    ASSERT_EQ(api().get_server_group_id(member, found), 0);
    EXPECT_EQ(found, group);
    found = "unchanged";
    ASSERT_EQ(api().get_server_group_id(loner, found), 0);
    EXPECT_EQ(found, "unchanged");

    // Each case answers the group list for the server "srv". A group that does not list "srv"
    // among its members leaves the output alone.
    const std::vector<AnswerCase> cases{
        {"second group holds it", 200,
         R"({"server_groups": [{"id": "g1", "members": ["a"]}, {"id": "g2", "members": ["x", "srv"]}]})", 0, ""},
        {"upstream sample, no members", 200, kestrel_test::sample("compute/os-server-groups/server-groups-list-resp.json"),
         0, ""},
        {"status", 403, R"({"forbidden": {}})", 6, ": got unexpected http return code: 403"},
        {"empty", 200, "{}", 6, ": server_groups main object is empty"},
        {"missing", 200, R"({"groups": []})", 6, ": server_groups array does not exists"},
        {"no array", 200, R"({"server_groups": {}})", 6, ": server_groups array is not an array"},
        {"group no object", 200, R"({"server_groups": [1]})", 6, ": internal server group is not an object"},
        {"id a number", 200, R"({"server_groups": [{"id": 1, "members": []}]})", 6, ": server_group_id is not a string"},
        {"id empty", 200, R"({"server_groups": [{"id": "", "members": []}]})", 6, ": internal server group id is empty"},
        {"members no array", 200, R"({"server_groups": [{"id": "g", "members": "srv"}]})", 6,
         ": members of server group is not an array"},
        {"member a number", 200, R"({"server_groups": [{"id": "g", "members": [1]}]})", 6,
         ": server gropus members element is not a string"},
        {"no members member", 200, R"({"server_groups": [{"id": "g"}]})", 6, ": exception:"},
    };
    answer_cases("GET", "/os-server-groups$", cases, [&](const AnswerCase& c) {
        std::string group_out;
        const int result = api().get_server_group_id("srv", group_out);
        if (c.result == 0) {
            // Only "second group holds it" lists "srv", inside g2, so g2 is expected. The upstream
            // sample has no such member, so group_out keeps its empty start value.
            EXPECT_EQ(group_out, std::string(c.what) == "second group holds it" ? "g2" : "");
        }
        return result;
    });
}

TEST_F(ComputeOps, ServerGroupExistence) {
    bool exists = false;
    // An existing group gives exists true. An unknown id still returns 0, with exists false and a
    // Warning line, as the next calls show.
    ASSERT_EQ(api().does_server_group_exist(group_id(), exists), 0);
    EXPECT_TRUE(exists);
    ASSERT_EQ(api().does_server_group_exist("no-such-group", exists), 0);
    EXPECT_FALSE(exists);
    EXPECT_TRUE(log_.contains("Warning: int kestrel::openstack::curlAPI_base::does_server_group_exist(const std::string&, "
                              "bool&): server server group 'no-such-group' does not exist"));

    // Every failure here returns 12. A 404 means a missing group only when it comes in the fake
    // cloud's own form. A 404 with a badRequest body is refused as an invalid reply.
    const std::vector<AnswerCase> cases{
        {"404 of another kind", 404, R"({"badRequest": {"code": 404}})", 12, "Invalid reply for URL: '"},
        {"200 without the group", 200, R"({"server": {}})", 12, ": server group internal object does not exist"},
        {"other status", 500, R"({"computeFault": {}})", 12, ": got unexpected HTTP return code: 500"},
        {"empty", 200, "{}", 12, ": server group main object is empty"},
        {"not JSON", 502, "Bad Gateway", 12, ": json parsing failed"},
    };
    answer_cases("GET", "/os-server-groups/g$", cases, [&](const AnswerCase&) {
        // flag starts as true. The check below then shows that a failed call leaves it unchanged
        // instead of reporting a group as missing.
        bool flag = true;
        const int result = api().does_server_group_exist("g", flag);
        EXPECT_TRUE(flag);  // unchanged on failure
        return result;
    });
    // The pattern is a prefix of the sample group's full id, which is passed below. The sample
    // therefore answers that request.
    serve("GET", "/os-server-groups/616f", 200,
          kestrel_test::sample("compute/os-server-groups/server-groups-get-resp.json"));
    exists = false;
    EXPECT_EQ(api().does_server_group_exist("616fb98f-46ca-475e-917e-2563e5a8cd19", exists), 0);
    EXPECT_TRUE(exists);
}

TEST_F(ComputeOps, CreateServerSendsTheExactBody) {
    const std::string boot = boot_volume();
    // A copy of the cloud state is taken, so the ids of its networks can be looked up by label.
    const auto st = state();
    std::string private_net;
    std::string public_net;
    // The network labelled "private" goes to private_net and every other label to public_net. With
    // several networks of one kind, the last one seen wins.
    for (const auto& n : st.at("networks").as_array()) {
        (n.at("label").as_string() == "private" ? private_net : public_net) = std::string(n.at("id").as_string());
    }
    const std::string group = group_id();
    // This is the expected mapping for a boot from a volume: the boot volume at boot_index 0, kept
    // when the server is deleted. Its last "}" closes the "server" object, so the scheduler hints
    // that follow land at the top level beside "server".
    const std::string bdm = R"("block_device_mapping_v2": [{"uuid": ")" + boot +
                            R"(", "source_type": "volume", "destination_type": "volume", "boot_index": 0, )"
                            R"("delete_on_termination": false}]})";

    // This plays the part of a configuration read earlier. Every case starts from a copy of it and
    // sets its own key name and metadata.
    server_conf recorded;
    recorded.name = "web";
    recorded.availability_zone = "nova";
    recorded.flavor_id = "1";
    recorded.security_groups = {"default"};

    struct Case {
        const char* what;
        openstack_server_parameters parameters;
        std::string key_name;
        std::vector<std::pair<std::string, std::string>> metadata;
        std::string body;
    };
    // Its flavor "2" takes the place of the recorded flavor_id "1" in flavorRef. Its fixed IP and
    // existing group add fixed_ip and the scheduler hints to the body.
    openstack_server_parameters fixed_ip;
    fixed_ip.network_id = private_net;
    fixed_ip.fixed_ip = "10.0.0.77";
    fixed_ip.use_server_group = true;
    fixed_ip.server_group = group;
    fixed_ip.flavor = "2";
    // network_ids lists both networks. Each one becomes its own uuid entry, with no fixed_ip.
    openstack_server_parameters several;
    several.network_ids = {private_net, public_net};
    several.availability_zone = "nova";
    // The fake cloud does not know this group. The body goes out without scheduler hints, and the
    // Warning checked at the end is logged.
    openstack_server_parameters missing_group;
    missing_group.network_id = public_net;
    missing_group.use_server_group = true;
    missing_group.server_group = "no-such-group";
    // From an image, with a data volume that comes along and does not boot.
    openstack_server_parameters from_image;
    from_image.network_id = public_net;
    from_image.image_ref = std::string(st.at("images").at(0).at("id").as_string());
    // A second volume is seeded that is available but not bootable. It is expected as a volume at
    // boot_index -1 that survives deletion, while the image boots locally at index 0.
    from_image.data_volume_ids = {std::string(
        seed(R"({"volumes": [{"size": 1, "status": "available"}]})").at("volumes").at(0).as_string())};
    const std::vector<Case> cases{
        {"one network with fixed IP, key pair, metadata, existing group", fixed_ip, "default-key",
         {{"k", "\"v\""}, {"n", "\"2\""}},
         R"({"server": {"name": "web", "availability_zone": "nova", "flavorRef" : "2", "key_name" : "default-key", )"
         R"("security_groups": [{"name": "default"}], "metadata": {"k": "v", "n": "2"},"networks": [{"uuid": ")" +
             private_net + R"(","fixed_ip": "10.0.0.77"}],)" + bdm +
             R"(, "OS-SCH-HNT:scheduler_hints": { "group": ")" + group + R"("}})"},
        {"several networks, no key pair", several, "", {},
         R"({"server": {"name": "web", "availability_zone": "nova", "flavorRef" : "1", )"
         R"("security_groups": [{"name": "default"}], "metadata": {},"networks": [{"uuid": ")" +
             private_net + R"("},{"uuid": ")" + public_net + R"("}],)" + bdm + "}"},
        {"server group the service does not know", missing_group, "", {},
         R"({"server": {"name": "web", "availability_zone": "nova", "flavorRef" : "1", )"
         R"("security_groups": [{"name": "default"}], "metadata": {},"networks": [{"uuid": ")" +
             public_net + R"("}],)" + bdm + "}"},
        {"from an image", from_image, "", {},
         R"({"server": {"name": "web", "availability_zone": "nova", "flavorRef" : "1", )"
         R"("security_groups": [{"name": "default"}], "metadata": {},"networks": [{"uuid": ")" +
             public_net + R"("}],"imageRef": ")" + from_image.image_ref +
             R"(", "block_device_mapping_v2": [{"uuid": ")" + from_image.image_ref +
             R"(", "source_type": "image", "destination_type": "local", "boot_index": 0, )"
             R"("delete_on_termination": true}, {"uuid": ")" + from_image.data_volume_ids[0] +
             R"(", "source_type": "volume", "destination_type": "volume", "boot_index": -1, )"
             R"("delete_on_termination": false}]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorded requests are cleared, so last_body and the checks see only this case's
        // POST.
        cloud().control("DELETE", "/_fake/requests");
        server_conf configuration = recorded;
        configuration.key_name = c.key_name;
        configuration.metadata = c.metadata;
        // "old-id" shows that a successful creation replaces the id with the new server's id.
        configuration.id = "old-id";
        ASSERT_EQ(api().create_server(boot, c.parameters, configuration), 0) << log_.dump();
        EXPECT_EQ(last_body("POST", "/servers"), c.body);
        EXPECT_NE(configuration.id, "old-id");
        // The returned id must name a server that now exists in the fake cloud's state.
        EXPECT_FALSE(id_where("servers", "id", configuration.id).empty());
        // The boot volume is now in use; the next case needs a fresh one.
        cloud().control("POST", "/_fake/status",
                        R"({"kind": "volumes", "id": ")" + boot + R"(", "status": "available"})");
    }
    // This line comes from the missing_group case. It is the only case that names a group the
    // cloud does not have.
    EXPECT_TRUE(log_.contains("Warning: VM will be restored out of server group: 'no-such-group' because it does not exist"));
}

TEST_F(ComputeOps, CreateServerKeepsValuesInsideTheirStrings) {
    const std::string boot = boot_volume();
    server_conf configuration;
    // The name holds a quote and text shaped like a JSON member. The sent body still parses, and
    // the name arrives whole, with no "adminPass" member next to it.
    configuration.name = R"(web", "adminPass": "x)";
    configuration.security_groups = {"default"};
    // A damaged recorded metadata value goes out as a string.
    configuration.metadata = {{"k", R"("v"}, "x": {"y": 1)"}, {"n", "7"}};
    openstack_server_parameters parameters;
    parameters.flavor = "1";
    // The creation answer is served directly, so the fake cloud does not have to create anything.
    serve("POST", "/servers$", 202, R"({"server": {"id": "new"}})");
    ASSERT_EQ(api().create_server(boot, parameters, configuration), 0) << log_.dump();
    const json::value sent = json::parse(last_body("POST", "/servers"));
    EXPECT_EQ(sent.at("server").at("name").as_string(), configuration.name);
    EXPECT_FALSE(sent.at("server").as_object().contains("adminPass"));
    // Of these two values, the one that is not valid JSON goes out as the raw string. The one that
    // parses, "7", goes out as the number 7.
    EXPECT_EQ(sent.at("server").at("metadata").at("k").as_string(), R"("v"}, "x": {"y": 1)");
    EXPECT_EQ(sent.at("server").at("metadata").at("n"), json::value(7));
}

TEST_F(ComputeOps, CreateServerFailures) {
    const std::string boot = boot_volume();
    server_conf recorded;
    recorded.name = "web";
    recorded.id = "old-id";
    openstack_server_parameters parameters;

    // No flavor anywhere: null flavor reference, which the service refuses.
    server_conf configuration = recorded;
    // Neither the parameters nor the configuration name a flavor, so flavorRef is sent as null.
    // The fake cloud answers 400, the call returns 2, and the error line shows the start of the
    // request body.
    EXPECT_EQ(api().create_server(boot, parameters, configuration), 2);
    EXPECT_NE(last_body("POST", "/servers").find(R"("flavorRef" : null)"), std::string::npos);
    EXPECT_TRUE(log_.contains(": unable to create a server, got http code: 400, API response: "));
    EXPECT_TRUE(log_.contains("POST request was:\n{\"server\": {\"name\": \"web\""));
    EXPECT_EQ(configuration.id, "old-id");

    parameters.flavor = "1";
    // Every case answers 202 with a body that carries no usable server id. Each returns 7.
    const std::vector<AnswerCase> cases{
        {"server without id", 202, R"({"server": {"links": []}})", 7, ": got empty ID of created server"},
        {"empty id", 202, R"({"server": {"id": ""}})", 7, ": got empty ID of created server"},
        {"error member", 202, R"({"badRequest": {"code": 400, "message": "no"}})", 7, ": returned code: 400, error message: \"no\""},
        {"unexpected member", 202, R"({"other": 1})", 7, ": server returned not a 'server' object"},
        {"server empty", 202, R"({"server": {}})", 7, ": json object is empty. Expected server info"},
        {"empty", 202, "{}", 7, ": server object is empty"},
        {"not JSON", 202, "accepted", 7, ": json parsing failed"},
    };
    answer_cases("POST", "/servers$", cases, [&](const AnswerCase&) {
        // The configuration is restored before every case, so the id check below is a fresh test
        // each time.
        configuration = recorded;
        const int result = api().create_server(boot, parameters, configuration);
        EXPECT_EQ(configuration.id, "old-id");
        return result;
    });

    // With the sample creation answer, the id is taken from it.
    serve("POST", "/servers$", 202, kestrel_test::sample("compute/servers/server-create-resp.json"));
    configuration = recorded;
    EXPECT_EQ(api().create_server(boot, parameters, configuration), 0);
    EXPECT_EQ(configuration.id, "f5dc173b-6804-445a-a6d8-c705dad5b5eb");

    // The group check fails: nothing is sent.
    cloud().control("DELETE", "/_fake/requests");
    parameters.use_server_group = true;
    parameters.server_group = "g";
    // The group check answers 500. create_server returns 7 before it posts anything.
    serve("GET", "/os-server-groups/g$", 500, "oops");
    EXPECT_EQ(api().create_server(boot, parameters, configuration), 7);
    EXPECT_TRUE(log_.contains(": unable to check existance of server group: 'g'"));
    EXPECT_TRUE(requests_to("POST", "/servers").empty());
}

TEST_F(ComputeOps, ServerStatus) {
    const std::string active = seed_server(R"({"volumes": [{"size": 1}]})");
    // An ERROR server with a fault. The next checks show that the fault becomes error code "500"
    // and a quoted JSON message.
    const std::string failed = seed_server(R"({"volumes": [{"size": 1}], "status": "ERROR", "fault": "No valid host"})");
    std::string status;
    openstack_server_error error;
    ASSERT_EQ(api().get_server_status(active, status, error), 0);
    EXPECT_EQ(status, "ACTIVE");
    // A server without a fault leaves the error code empty.
    EXPECT_EQ(error.code, "");
    ASSERT_EQ(api().get_server_status(failed, status, error), 0);
    EXPECT_EQ(status, "ERROR");
    EXPECT_EQ(error.code, "500");
    EXPECT_EQ(error.message, "\"No valid host\"");
    // A server the cloud does not have is reported with the status "DELETED" and result 0, not as
    // a failure.
    ASSERT_EQ(api().get_server_status("gone", status, error), 0);
    EXPECT_EQ(status, "DELETED");

    // A 500 answer or a numeric status gives 2. A fault that is a string or empty, a "server" that
    // is not an object, and a body that is not JSON each give 7.
    const std::vector<AnswerCase> cases{
        {"error status", 500, "{}", 2},
        {"fault no object", 200, R"({"server": {"status": "ERROR", "fault": "x"}})", 7,
         ": 'fault' field foundbut is is not an object"},
        {"fault empty", 200, R"({"server": {"status": "ERROR", "fault": {}}})", 7},
        {"server no object", 200, R"({"server": 1})", 7},
        {"status a number", 200, R"({"server": {"status": 1}})", 2},
        {"not JSON", 200, "x", 7},
    };
    answer_cases("GET", "/servers/s1$", cases,
                 [&](const AnswerCase&) { return api().get_server_status("s1", status, error); });
}

TEST_F(ComputeOps, DeleteServerPollsUntilItIsGone) {
    const std::string id = seed_server(R"({"volumes": [{"size": 1}]})");
    // delete_server sends the deletion and then polls the server's status until it is gone.
    ASSERT_EQ(api().delete_server(id), 0) << log_.dump();
    EXPECT_TRUE(id_where("servers", "id", id).empty());
    EXPECT_EQ(requests_to("GET", "/servers/" + id).size(), 2U);  // "deleting" once, then 404
    EXPECT_EQ(sleeps_, 2);  // one second before every poll
}

TEST_F(ComputeOps, DeleteServerFailures) {
    const std::string id = seed_server(R"({"volumes": [{"size": 1}]})");
    // Never deleted: as many polls as the wait's limit, then the time-out,
    // naming the limit.
    {
        // This block caps the deletion's polling at three tries. The braces end the cap before the
        // later parts of the test.
        const kestrel_test::ScopedPollLimit limit(3);
        serve("DELETE", "/servers/", 204, "");
        // A times value of -1 keeps the ACTIVE answer for every poll, so the server never seems to
        // go away.
        serve("GET", "/servers/", 200, R"({"server": {"status": "ACTIVE"}})", -1);
        // Three polls and three sleeps come before the time-out. The call returns 7, and its line
        // names the limit 3.
        EXPECT_EQ(api().delete_server(id), 7);
        EXPECT_EQ(requests_to("GET", "/servers/" + id).size(), 3U);
        EXPECT_EQ(sleeps_, 3);
        EXPECT_TRUE(log_.contains(": unable to delete server '" + id + "'. Break by timeout 3"));
        // The faults served in this block are removed, so the next parts start clean.
        cloud().control("DELETE", "/_fake/fault");
    }

    // The deletion is accepted, but the status poll gets 500. delete_server returns 7 and logs the
    // status failure.
    serve("GET", "/servers/", 500, "{}");
    serve("DELETE", "/servers/", 204, "");
    EXPECT_EQ(api().delete_server(id), 7);
    EXPECT_TRUE(log_.contains(": unable to get status of server: '" + id + "'"));

    // A 409 refusal of the deletion itself returns 6 and logs the service's message. The server
    // stays in the cloud.
    serve("DELETE", "/servers/", 409, R"({"conflictingRequest": {"code": 409, "message": "locked"}})");
    EXPECT_EQ(api().delete_server(id), 6);
    EXPECT_TRUE(log_.contains("delete_server(const std::string&): returned code: 409, error message: \"locked\""));
    EXPECT_FALSE(id_where("servers", "id", id).empty());
}

TEST_F(ComputeOps, DeleteServerFullRemovesServerAndVolumes) {
    const std::string id = seed_server(R"({"volumes": [{"size": 1, "bootable": true}, {"size": 2}, {"size": 3}]})");
    // The server's attached volume ids are collected from the state. Index 0 is taken to be the
    // bootable volume, which was seeded first.
    const auto volumes = state().at("servers");
    std::vector<std::string> volume_ids;
    for (const auto& s : volumes.as_array()) {
        if (s.at("id").as_string() == id) {
            for (const auto& v : s.at("volumes_attached").as_array()) volume_ids.emplace_back(v.as_string());
        }
    }
    ASSERT_EQ(volume_ids.size(), 3U);
    ASSERT_EQ(api().delete_server_full(id), 0) << log_.dump();
    EXPECT_TRUE(id_where("servers", "id", id).empty());
    // Data volumes are detached before they are deleted; the boot volume
    // after the server.
    EXPECT_EQ(requests_to("DELETE", "/os-volume_attachments/" + volume_ids[1]).size(), 1U);
    // The boot volume is not detached. It is deleted only after the server is gone.
    EXPECT_TRUE(requests_to("DELETE", "/os-volume_attachments/" + volume_ids[0]).empty());
    for (const auto& v : volume_ids) {
        const std::string status = volume_state(v);
        // Each of the three volumes is either gone from the state or being deleted.
        EXPECT_TRUE(status.empty() || status == "deleting") << v << " " << status;
    }
    EXPECT_TRUE(log_.contains("Info: Server '" + id + "' is now deleted"));
}

TEST_F(ComputeOps, DeleteServerFullReportsAServerThatWasNotDeleted) {
    const std::string id = seed_server(R"({"volumes": [{"size": 1, "bootable": true}]})");
    // Configuration unreadable: nothing is touched, and it is a failure.
    serve("GET", "/servers/", 500, "{}");
    // If the server's configuration cannot be read, the call fails without deleting anything.
    EXPECT_NE(api().delete_server_full(id), 0);
    EXPECT_TRUE(log_.contains(": unable to get VM configuration: '" + id + "'"));
    // A volume that cannot be read stops it before anything is deleted.
    serve("GET", "/volumes/", 500, "{}");
    EXPECT_NE(api().delete_server_full(id), 0);
    EXPECT_TRUE(log_.contains(": unable to get information for volume: '"));
    // No DELETE request to any path was recorded while the reads failed.
    EXPECT_TRUE(requests_to("DELETE", "").empty());
    // The server refuses to go.
    serve("DELETE", "/servers/", 409, R"({"conflictingRequest": {"code": 409, "message": "locked"}})");
    // The server refuses the deletion. The call reports failure, the server remains, and the
    // success line is never written.
    EXPECT_NE(api().delete_server_full(id), 0);
    EXPECT_TRUE(log_.contains(": unable to delete server: '" + id + "'"));
    EXPECT_FALSE(id_where("servers", "id", id).empty());
    EXPECT_FALSE(log_.contains("is now deleted"));
}

}  // namespace
