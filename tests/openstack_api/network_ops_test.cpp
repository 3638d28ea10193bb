// Networks through the compute proxy and the identifier lists, against the
// fake cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/ops_fixture.h"
#include "openstack_api/test_samples.h"

namespace json = boost::json;
using kestrel::openstack::openstack_network;
using kestrel_test::AnswerCase;

namespace {

// Fixture for the network and identifier-list tests. Its one helper reads the fake cloud's state,
// so the expectations follow whatever the cloud seeded instead of fixed ids.
class NetworkOps : public kestrel_test::CloudOps {
protected:
    // Ids of a kind of object in the state, in its order.
    std::vector<std::string> ids_of(const std::string& kind) {
        // Each call fetches the whole state afresh, so ids seeded later in a test are included.
        std::vector<std::string> ids;
        const json::value current = state();
        // Uses at() and as_array(), which throw when the state lacks `kind` or an item lacks "id".
        // That fails the test at once instead of comparing against an empty list.
        for (const auto& item : current.at(kind).as_array()) ids.emplace_back(item.at("id").as_string());
        return ids;
    }
};

// Reads the default networks first, then the answer of a served sample body, then a table of bad
// answers. Every row but the two that succeed expects result 12.
TEST_F(NetworkOps, NetworkList) {
    std::vector<openstack_network> networks;
    // On failure the captured log is printed, which usually names the parse step that stopped.
    ASSERT_EQ(api().get_network_list(networks), 0) << log_.dump();
    ASSERT_EQ(networks.size(), 2U);
    EXPECT_EQ(networks[0].label, "private");
    EXPECT_EQ(networks[1].label, "public");
    // The first listed id must be the state's first network, so the client keeps the service's
    // order.
    EXPECT_EQ(networks[0].id, ids_of("networks")[0]);

    // Cleared because the next read adds to whatever the vector holds; otherwise its size would
    // count both reads.
    networks.clear();
    // Served once: only this next GET ending in /os-networks gets the sample, and later reads
    // reach the fake cloud again.
    serve("GET", "/os-networks$", 200, kestrel_test::sample("compute/os-networks/networks-list-resp.json"));
    ASSERT_EQ(api().get_network_list(networks), 0);
    ASSERT_EQ(networks.size(), 1U);
    EXPECT_EQ(networks[0].id, "20c8acc0-f747-4d71-a389-46d078ebf047");
    EXPECT_EQ(networks[0].label, "private");

    // `records` is the size of `out` after the call. The row "network without id" expects 1,
    // showing the first network was appended before the second one failed. The row without a label
    // succeeds with an empty label.
    const std::vector<AnswerCase> cases{
        {"network without label", 200, R"({"networks": [{"id": "n1"}]})", 0, "", 1},
        {"empty list", 200, R"({"networks": []})", 0, "", 0},
        {"network without id", 200, R"({"networks": [{"id": "n1"}, {"label": "x"}]})", 12,
         ": unable to find id in network object", 1},
        {"network no object", 200, R"({"networks": ["n1"]})", 12, ": json value is not an object: network", 0},
        {"networks no array", 200, R"({"networks": {}})", 12, ": json is not an array of network objects", 0},
        {"error member", 200, R"({"itemNotFound": {"code": 404, "message": "gone"}})", 12,
         ": returned code: 404, error message: \"gone\"", 0},
        {"unexpected member", 200, R"({"other": 1})", 12, ": server returned not a 'network' object", 0},
        {"empty", 200, "{}", 12, ": json object value is empty. Expected networks list info", 0},
        {"status", 404, kestrel_test::sample("compute/errors/itemNotFound-404.json"), 12,
         ": unable to get network list, got http code: 404, API response: ", 0},
        {"label a number", 200, R"({"networks": [{"id": "n1", "label": 1}]})", 12, ": exception:", 0},
    };
    // answer_cases serves each row once, clears the log and checks result and message. The lambda
    // adds the record count and the label check.
    answer_cases("GET", "/os-networks$", cases, [&](const AnswerCase& c) {
        std::vector<openstack_network> out;
        const int result = api().get_network_list(out);
        EXPECT_EQ(out.size(), c.records);
        // `what` is a const char*, so it is wrapped in std::string to compare text rather than
        // pointers.
        if (std::string(c.what) == "network without label") {
            EXPECT_EQ(out.at(0).label, "");
        }
        return result;
    });
}

// Each identifier list is compared with the ids the fake cloud holds. Volume types and volume type
// labels are checked only by count.
TEST_F(NetworkOps, IdentifierListsOfTheCloud) {
    std::vector<std::string> ids;
    ASSERT_EQ(api().get_server_group_ids(ids), 0);
    EXPECT_EQ(ids, ids_of("server_groups"));
    // Cleared between calls because each listing appends to the vector it is given.
    ids.clear();
    ASSERT_EQ(api().get_network_ids(ids), 0);
    EXPECT_EQ(ids, ids_of("networks"));
    ids.clear();
    ASSERT_EQ(api().get_volume_type_ids(ids), 0);
    EXPECT_EQ(ids.size(), 2U);
    ids.clear();
    ASSERT_EQ(api().get_image_ids(ids), 0);
    EXPECT_EQ(ids, ids_of("images"));
    ids.clear();
    // The client's own VM has one interface, on the first seeded network.
    ASSERT_EQ(api().get_server_iface_net_ids(settings_.kestrel_vm_id, ids), 0) << log_.dump();
    EXPECT_EQ(ids, std::vector<std::string>{ids_of("networks")[0]});

    std::vector<std::string> labels;
    ASSERT_EQ(api().get_flavor_ids_labels(labels), 0);
    // Flavor labels have the form "id(name)", so flavor 1 named m1.tiny becomes "1(m1.tiny)". Only
    // its presence is checked.
    EXPECT_NE(std::find(labels.begin(), labels.end(), "1(m1.tiny)"), labels.end());
    labels.clear();
    ASSERT_EQ(api().get_volume_type_ids_labels(labels), 0);
    EXPECT_EQ(labels.size(), 2U);
    labels.clear();
    ASSERT_EQ(api().get_server_group_ids_labels(labels), 0);
    // Server group labels use the same form: the first group's id followed by
    // "(anti-affinity-group)".
    EXPECT_EQ(labels, std::vector<std::string>{ids_of("server_groups")[0] + "(anti-affinity-group)"});

    // A server without interfaces.
    const std::string loner = std::string(
        seed(R"({"servers": [{"name": "alone", "networks": [], "volumes": [{"size": 1}]}]})").at("servers").at(0).as_string());
    // The seeded server has an empty "networks" list, so the listing succeeds with no ids rather
    // than failing.
    ids.clear();
    ASSERT_EQ(api().get_server_iface_net_ids(loner, ids), 0);
    EXPECT_TRUE(ids.empty());
}

// Each sample body answers one request, replacing the fake cloud's own answer for that call.
TEST_F(NetworkOps, IdentifierListsOfTheUpstreamSamples) {
    std::vector<std::string> ids;
    serve("GET", "/os-interface$", 200, kestrel_test::sample("compute/os-attach-interfaces/attach-interfaces-list-resp.json"));
    // "s1" is arbitrary: the served answer matches any GET path ending in /os-interface, whatever
    // the server id.
    ASSERT_EQ(api().get_server_iface_net_ids("s1", ids), 0);
    EXPECT_EQ(ids, std::vector<std::string>{"3cb9bc59-5699-4588-a4b1-b87f96708bc6"});
    ids.clear();
    serve("GET", "/images$", 200, kestrel_test::sample("compute/images/images-list-get-resp.json"));
    ASSERT_EQ(api().get_image_ids(ids), 0);
    EXPECT_EQ(ids.front(), "155d900f-4e14-4e4c-a73d-069cbf4541e6");
    std::vector<std::string> labels;
    serve("GET", "/types$", 200, kestrel_test::sample("volume/volume_type/volume-types-list-response.json"));
    ASSERT_EQ(api().get_volume_type_ids_labels(labels), 0);
    EXPECT_EQ(labels.front(), "ef512777-6552-4013-82f0-57a96e5804b7(vol-type-002)");
}

// Failing identifier lists. For ids, the entries appended before the failure stay in the vector.
TEST_F(NetworkOps, IdentifierListFailures) {
    // Every row fails the listing; records: ids appended before the failure.
    const std::vector<AnswerCase> cases{
        {"image without id", 200, R"({"images": [{"id": "i1"}, {"name": "x"}]})", 2,
         ": 'images' does not have 'id' attribute", 1},
        {"id a number", 200, R"({"images": [{"id": 1}]})", 2, ": 'images' id is not a string", 0},
        {"id empty", 200, R"({"images": [{"id": ""}]})", 2, ": internal 'images' id is empty string", 0},
        {"element no object", 200, R"({"images": [1]})", 2, ": internal 'images' is not an object", 0},
        {"array missing", 200, R"({"servers": []})", 2, ": 'images' array does not exists", 0},
        {"array no array", 200, R"({"images": {}})", 2, ": 'images' array is not an array", 0},
        {"empty", 200, "{}", 2, ": 'images' main object is empty", 0},
        {"status", 404, R"({"itemNotFound": {}})", 2, ": got unexpected http return code: 404 for URL: '", 0},
        {"not JSON", 200, "[]", 2, ": json value is not an object", 0},
    };
    // A fresh vector per row, so `records` counts only what this failing call appended. "image
    // without id" keeps 1.
    answer_cases("GET", "/images$", cases, [&](const AnswerCase& c) {
        std::vector<std::string> ids;
        const int result = api().get_image_ids(ids);
        EXPECT_EQ(ids.size(), c.records);
        return result;
    });
    // By default a dropped request repeats as many times as the retry policy's attempts, so every
    // retry also gets no answer and the listing returns 2.
    drop("GET", "/images$");
    std::vector<std::string> ids;
    EXPECT_EQ(api().get_image_ids(ids), 2);

    // Labels: a flavor without name fails the whole list, nothing appended.
    const std::vector<std::pair<std::string, std::string>> label_cases{
        {R"({"flavors": [{"id": "1", "name": "a"}, {"id": "2"}]})", ": 'flavors' does not have extra attribute: 'name'"},
        {R"({"flavors": [{"id": "1", "name": 5}]})", ": 'flavors' extra field: 'name' is not a string"},
        {R"({"flavors": [{"id": "1", "name": ""}]})", ": internal 'flavors' extra field: 'name' is empty string"},
    };
    // Each label body is served once and the log is cleared, so contains() sees only this body's
    // messages.
    for (const auto& [body, message] : label_cases) {
        SCOPED_TRACE(body);
        log_.clear();
        serve("GET", "/flavors$", 200, body);
        // Starts non-empty so the check proves a failing label listing neither clears nor appends.
        std::vector<std::string> labels{"before"};
        EXPECT_EQ(api().get_flavor_ids_labels(labels), 2);
        EXPECT_EQ(labels, std::vector<std::string>{"before"});
        EXPECT_TRUE(log_.contains(message)) << log_.dump();
    }
}

}  // namespace
