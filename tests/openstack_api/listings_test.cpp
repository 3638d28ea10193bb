// Compute listings against the fake cloud: every page of servers, flavors and
// key pairs, the hypervisors and the availability zones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/ops_fixture.h"
#include "openstack_api/test_samples.h"

namespace json = boost::json;
using kestrel::openstack::openstack_flavor;
using kestrel::openstack::openstack_hypervisor_info;
using kestrel::openstack::openstack_key_pair;
using kestrel::openstack::openstack_vm_info;
using kestrel_test::AnswerCase;

namespace {

// Shares the fake-cloud fixture; query_of reads the query string stored in one recorded request.
class Listings : public kestrel_test::CloudOps {
protected:
    std::string query_of(const json::object& request) { return std::string(request.at("query").as_string()); }
};

// With page size 1000 the 5,000 servers fill five pages, and the walk needs a sixth, empty page to
// stop, which gives the six requests counted below.
TEST_F(Listings, FiveThousandServersAcrossPages) {
    // With the Kestrel VM 5,000 servers: five full pages and an empty one.
    std::string servers_json;
    for (int i = 1; i < 5000; ++i) {
        // Builds 4,999 comma-separated servers named srv-1 to srv-4999 without ids; seed hands
        // back the seeded data, which the loop below reads as one id string per server, in order.
        servers_json += std::string(i > 1 ? "," : "") + R"({"name": "srv-)" + std::to_string(i) + R"(", "networks": []})";
    }
    const json::value seeded = seed("{\"servers\": [" + servers_json + "]}");
    cloud().config(R"({"page_size": 1000})");

    std::vector<openstack_vm_info> servers;
    ASSERT_EQ(api().get_server_list(servers), 0) << log_.dump();
    ASSERT_EQ(servers.size(), 5000U);
    // The Kestrel VM the fake cloud already holds comes first, with its one address, so seeded
    // server i-1 lines up with servers[i].
    EXPECT_EQ(servers[0].id, settings_.kestrel_vm_id);
    EXPECT_EQ(servers[0].addresses, std::vector<std::string>{"10.0.0.2"});
    for (std::size_t i = 1; i < servers.size(); ++i) {
        ASSERT_EQ(servers[i].id, seeded.at("servers").at(i - 1).as_string()) << i;
        ASSERT_EQ(servers[i].name, "srv-" + std::to_string(i));
    }
    const auto pages = requests_to("GET", "/compute/v2.1/servers/detail");
    ASSERT_EQ(pages.size(), 6U);
    // The first page has no query; each later one asks for limit=1000 with the previous page's
    // last id as marker, so the sixth page uses servers[4999].
    EXPECT_EQ(query_of(pages[0]), "");
    EXPECT_EQ(query_of(pages[1]), "limit=1000&marker=" + servers[999].id);
    EXPECT_EQ(query_of(pages[5]), "limit=1000&marker=" + servers[4999].id);
    // The empty sixth page is not logged as an empty list; ServerListBadAnswers shows that this
    // message does appear when the very first page is empty.
    EXPECT_FALSE(log_.contains("array of server objects is empty"));
}

// The upstream sample carries a next link, and the second answer, an empty list, ends the walk
// after two requests.
TEST_F(Listings, ServerListOfTheUpstreamSampleFollowsItsNextLink) {
    serve("GET", "/servers/detail$", 200, kestrel_test::sample("compute/servers/servers-details-resp.json"));
    serve("GET", "/servers/detail$", 200, R"({"servers": []})");
    std::vector<openstack_vm_info> servers;
    ASSERT_EQ(api().get_server_list(servers), 0) << log_.dump();
    ASSERT_EQ(servers.size(), 1U);
    EXPECT_EQ(servers[0].id, "f5dc173b-6804-445a-a6d8-c705dad5b5eb");
    EXPECT_EQ(servers[0].name, "new-server-test");
    EXPECT_EQ(servers[0].status, "ACTIVE");
    EXPECT_EQ(servers[0].addresses, std::vector<std::string>{"192.168.1.30"});
    // The next page is asked at the configured endpoint, never at the host
    // the link names.
    const auto pages = requests_to("GET", "/servers/detail");
    ASSERT_EQ(pages.size(), 2U);
    EXPECT_EQ(std::string(pages[1].at("path").as_string()), "/compute/v2.1/servers/detail");
    // The second request takes limit and marker from the sample's link, with the marker being the
    // one server's id.
    EXPECT_EQ(query_of(pages[1]), "limit=1&marker=f5dc173b-6804-445a-a6d8-c705dad5b5eb");
}

// Each AnswerCase gives the status and body to serve, the expected return code, a text the log
// must contain and the number of servers kept; the same fault can return 0, 2 or 6 depending on
// where it sits.
TEST_F(Listings, ServerListBadAnswers) {
    const std::vector<AnswerCase> cases{
        {"empty list", 200, R"({"servers": []})", 0, "Info: int kestrel::openstack::curlAPI_base::get_server_list("
                                                         "std::vector<kestrel::openstack::openstack_vm_info>&): array of "
                                                         "server objects is empty", 0},
        {"server without addresses", 200, R"({"servers": [{"id": "a", "name": "n", "status": "ACTIVE"}]})", 0, "", 1},
        {"forbidden", 403, R"({"error": {"code": 403, "message": "no"}})", 6,  // a 401 is retried
         ": returned code: 403, error message: \"no\"", 0},
        {"unexpected member", 200, R"({"servers": [], "x": 1})", 0, "", 0},  // an empty list stops the walk
        {"unexpected member first", 200, R"({"x": 1, "servers": []})", 6, ": server returned not a 'servers' object", 0},
        {"servers no array", 200, R"({"servers": {}})", 2, ": json is not an array of server objects", 0},
        {"server no object", 200, R"({"servers": [{"id": "a"}, 1]})", 2, ": json value is not an object: server", 1},
        {"server empty", 200, R"({"servers": [{}]})", 2, ": json object value is empty. Expected server info", 0},
        {"addresses no object", 200, R"({"servers": [{"addresses": []}]})", 2, ": addresses is not an object", 0},
        {"network no array", 200, R"({"servers": [{"addresses": {"n": {}}}]})", 2,
         ": addresses context is not an array", 0},
        {"address no object", 200, R"({"servers": [{"addresses": {"n": [1]}}]})", 2, ": ip address is not an object", 0},
        {"addr a number", 200, R"({"servers": [{"addresses": {"n": [{"addr": 1}]}}]})", 2, ": exception:", 0},
        {"empty", 200, "{}", 2, ": json object value is empty. Expected server list info", 0},
        {"not JSON", 502, "Bad Gateway", 2, ": json parsing failed", 0},
        {"links no array", 200, R"({"servers": [{"id": "a"}], "servers_links": {}})", 2,
         ": 'servers_links' is not an array of page links", 1},
        {"next link without query", 200,
         R"({"servers": [{"id": "a"}], "servers_links": [{"rel": "next", "href": "http://x/servers/detail"}]})", 2,
         ": 'servers_links' is not an array of page links", 1},
    };
    // Servers parsed before a bad element stay in the vector, so "server no object" keeps one; a
    // server without an "addresses" member gets an empty address list.
    answer_cases("GET", "/servers/detail$", cases, [&](const AnswerCase& c) {
        std::vector<openstack_vm_info> servers;
        const int result = api().get_server_list(servers);
        EXPECT_EQ(servers.size(), c.records);
        if (c.records == 1 && c.result == 0) {
            EXPECT_TRUE(servers[0].addresses.empty());
        }
        return result;
    });

    // A service whose next link leads back to a page already read.
    serve("GET", "/servers/detail$", 200,
          R"({"servers": [{"id": "a"}], "servers_links": [{"rel": "next", "href": "http://x/servers/detail?marker=a"}]})",
          -1);
    std::vector<openstack_vm_info> servers;
    EXPECT_EQ(api().get_server_list(servers), 2);
    EXPECT_EQ(servers.size(), 2U);
    EXPECT_TRUE(log_.contains(": the next page link repeats a page already read: 'marker=a'"));
    // Removes the answer installed above, so the next test step starts from the cloud's normal
    // behaviour.
    cloud().control("DELETE", "/_fake/fault");

    // The request fails after a first good page: what was read stays.
    serve("GET", "/servers/detail$", 200, R"({"servers": [{"id": "a"}], "servers_links": [{"rel": "next", )"
                                          R"("href": "http://x/servers/detail?limit=1&marker=a"}]})");
    // The first answer is served and the request after it is dropped; the call returns 2 but keeps
    // the one server from the good page.
    drop("GET", "/servers/detail$");
    servers.clear();
    EXPECT_EQ(api().get_server_list(servers), 2);
    EXPECT_EQ(servers.size(), 1U);
}

// Page size 2 with four flavors gives two full pages and an empty third, so three requests.
TEST_F(Listings, FlavorsAcrossPages) {
    cloud().config(R"({"page_size": 2})");
    std::vector<openstack_flavor> flavors;
    ASSERT_EQ(api().get_flavor_list(flavors), 0) << log_.dump();
    ASSERT_EQ(flavors.size(), 4U);
    EXPECT_EQ(flavors[0].id, "42");  // m1.nano, the smallest
    EXPECT_EQ(flavors[1].id, "1");
    EXPECT_EQ(flavors[1].name, "m1.tiny");
    EXPECT_EQ(flavors[1].ram, 512U);
    EXPECT_EQ(flavors[1].swap, 0U);  // "" in Nova 2.1
    EXPECT_EQ(requests_to("GET", "/flavors/detail").size(), 3U);
}

// The upstream sample fills every numeric and boolean field, including swap and rxtx_factor.
TEST_F(Listings, FlavorRecordsAndBadAnswers) {
    serve("GET", "/flavors/detail$", 200, kestrel_test::sample("compute/flavors/flavors-detail-resp.json"));
    std::vector<openstack_flavor> flavors;
    ASSERT_EQ(api().get_flavor_list(flavors), 0) << log_.dump();
    ASSERT_FALSE(flavors.empty());
    EXPECT_EQ(flavors[0].id, "1");
    EXPECT_EQ(flavors[0].name, "m1.tiny");
    EXPECT_EQ(flavors[0].ram, 512U);
    EXPECT_EQ(flavors[0].disk, 1U);
    EXPECT_EQ(flavors[0].vcpus, 1U);
    EXPECT_EQ(flavors[0].swap, 0U);
    EXPECT_FLOAT_EQ(flavors[0].rxtx_factor, 1.0F);
    EXPECT_TRUE(flavors[0].is_public);

    flavors.clear();
    // Values that are negative, given as a string or too large are skipped and their fields stay
    // 0, while the other members of the same record are still read.
    serve("GET", "/flavors/detail$", 200,
          R"({"flavors": [{"id": "7", "ram": 2048, "disk": -1, "vcpus": "2", "swap": 4294967296, "rxtx_factor": 2.5, )"
          R"("is_public": false, "disabled": true, "description": null}]})");
    ASSERT_EQ(api().get_flavor_list(flavors), 0);
    ASSERT_EQ(flavors.size(), 1U);
    EXPECT_EQ(flavors[0].ram, 2048U);
    EXPECT_EQ(flavors[0].disk, 0U);   // negative: skipped
    EXPECT_EQ(flavors[0].vcpus, 0U);  // not a number: skipped
    EXPECT_EQ(flavors[0].swap, 0U);   // does not fit: skipped
    EXPECT_FLOAT_EQ(flavors[0].rxtx_factor, 2.5F);
    EXPECT_FALSE(flavors[0].is_public);
    EXPECT_TRUE(flavors[0].disabled);

    // Status and shape faults return 2, an error member or an unexpected top-level member returns
    // 12, and an empty list returns 0 but is still logged.
    const std::vector<AnswerCase> cases{
        {"status", 500, "oops", 2, ": unable to get flavors list, got http code: 500, API response: 'oops'"},
        {"error member", 200, R"({"itemNotFound": {"code": 404, "message": "x"}})", 12, ": returned code: 404"},
        {"unexpected member", 200, R"({"x": 1})", 12, ": server returned not a 'flavors' object"},
        {"flavors no array", 200, R"({"flavors": 1})", 2, ": json is not an array of flavor objects"},
        {"flavor no object", 200, R"({"flavors": [1]})", 2, ": json value is not an object: flavor"},
        {"flavor empty", 200, R"({"flavors": [{}]})", 2, ": json object value is empty. Expected flavor info"},
        {"empty", 200, "{}", 2, ": json object value is empty. Expected flavor list info"},
        {"empty list", 200, R"({"flavors": []})", 0, ": array of flavor objects is empty"},
    };
    answer_cases("GET", "/flavors/detail$", cases, [&](const AnswerCase&) {
        std::vector<openstack_flavor> out;
        return api().get_flavor_list(out);
    });
}

// The v2.35 sample has a next link, so a second request asks for limit=1 with the first pair's
// name as marker.
TEST_F(Listings, KeyPairsAcrossPagesAndBadAnswers) {
    // The upstream page links to a second one, which the cloud answers.
    serve("GET", "/os-keypairs$", 200, kestrel_test::sample("compute/os-keypairs/v2.35/keypairs-list-resp.json"));
    std::vector<openstack_key_pair> pairs;
    ASSERT_EQ(api().get_keypair_list(pairs), 0) << log_.dump();
    ASSERT_EQ(pairs.size(), 2U);
    EXPECT_EQ(pairs[0].name, "keypair-5d935425-31d5-48a7-a0f1-e76e9813f2c3");
    EXPECT_EQ(pairs[0].fingerprint, "7e:eb:ab:24:ba:d1:e1:88:ae:9a:fb:66:53:df:d3:bd");
    EXPECT_EQ(pairs[1].name, "default-key");
    const auto pages = requests_to("GET", "/compute/v2.1/os-keypairs");
    ASSERT_EQ(pages.size(), 2U);
    EXPECT_EQ(query_of(pages[1]), "limit=1&marker=keypair-5d935425-31d5-48a7-a0f1-e76e9813f2c3");

    pairs.clear();
    // The older sample has no links: one pair from a single page.
    serve("GET", "/os-keypairs$", 200, kestrel_test::sample("compute/os-keypairs/keypairs-list-resp.json"));
    ASSERT_EQ(api().get_keypair_list(pairs), 0);
    ASSERT_EQ(pairs.size(), 1U);

    // An element without a "keypair" member is still counted as a record and gives 0, while a
    // non-object "keypair" gives 6, a non-object element gives 2, and an error member or an
    // unexpected member gives 7.
    const std::vector<AnswerCase> cases{
        {"element without keypair", 200, R"({"keypairs": [{"other": {}}]})", 0, "", 1},
        {"empty list", 200, R"({"keypairs": []})", 0, "", 0},
        {"keypair no object", 200, R"({"keypairs": [{"keypair": "k"}]})", 6, ": json value is not an object: keypair", 0},
        {"element no object", 200, R"({"keypairs": ["k"]})", 2, ": json value is not an object: keypair", 0},
        {"keypairs no array", 200, R"({"keypairs": {}})", 2, ": json is not an array of keypair objects", 0},
        {"error member", 200, R"({"forbidden": {"code": 403, "message": "x"}})", 7, ": returned code: 403", 0},
        {"unexpected member", 200, R"({"x": 1})", 7, ": server returned not a 'keypairs' object", 0},
        {"status", 403, R"({"forbidden": {}})", 2, ": unable to get keypair list, got http code: 403", 0},
        {"empty", 200, "{}", 2, ": json object value is empty. Expected keypair list info", 0},
    };
    answer_cases("GET", "/os-keypairs$", cases, [&](const AnswerCase& c) {
        std::vector<openstack_key_pair> out;
        const int result = api().get_keypair_list(out);
        EXPECT_EQ(out.size(), c.records);
        return result;
    });
}

// The fake cloud's default single hypervisor is read, and the request must be sent with the admin
// user's token.
TEST_F(Listings, Hypervisors) {
    std::vector<openstack_hypervisor_info> hypervisors;
    ASSERT_EQ(api().get_hypervisor_info(hypervisors), 0) << log_.dump();
    ASSERT_EQ(hypervisors.size(), 1U);
    EXPECT_EQ(hypervisors[0].hypervisor_hostname, "compute-1.local");
    EXPECT_EQ(hypervisors[0].hypervisor_type, "QEMU");
    EXPECT_EQ(hypervisors[0].host_ip, "127.0.0.1");
    EXPECT_EQ(requests_to("GET", "/os-hypervisors/detail").back().at("token_user").as_string(), "admin");

    hypervisors.clear();
    serve("GET", "/os-hypervisors/detail$", 200, kestrel_test::sample("compute/os-hypervisors/hypervisors-detail-resp.json"));
    ASSERT_EQ(api().get_hypervisor_info(hypervisors), 0);
    ASSERT_EQ(hypervisors.size(), 1U);
    EXPECT_EQ(hypervisors[0].hypervisor_hostname, "fake-mini");
    EXPECT_EQ(hypervisors[0].host_ip, "1.1.1.1");

    // Unlike servers and flavors, an empty hypervisor list returns 1; a second top-level member
    // that is not an array fails the whole call with 2.
    const std::vector<AnswerCase> cases{
        {"second member no array", 200, R"({"hypervisors": [{"hypervisor_hostname": "h"}], "x": 1})", 2,
         ": json is not an array of hypervisor objects"},
        {"empty list", 200, R"({"hypervisors": []})", 1, ": array of hypervisors objects is empty"},
        {"element no object", 200, R"({"hypervisors": [1]})", 2, ": json value is not an object: hypervisor"},
        {"element empty", 200, R"({"hypervisors": [{}]})", 2, ": json object value is empty. Expected hypervisor info"},
        {"forbidden", 403, R"({"forbidden": {}})", 2, ": unable to get hypervisor info, got http code: 403"},
        {"empty", 200, "{}", 2, ": json object value is empty. Expected hypervisor list info"},
    };
    answer_cases("GET", "/os-hypervisors/detail$", cases, [&](const AnswerCase&) {
        std::vector<openstack_hypervisor_info> out;
        return api().get_hypervisor_info(out);
    });

    // For a server configuration: no hypervisor list, no hypervisor data.
    server_conf configuration;
    configuration.hypervisor_hostname = "compute-1.local";
    serve("GET", "/os-hypervisors/detail$", 500, "{}");
    EXPECT_EQ(api().get_hypervisor_info(configuration), 6);
    EXPECT_EQ(configuration.hypervisor_type, "");
    EXPECT_TRUE(log_.contains("get_hypervisor_info(T&) [with T = server_conf]: unable to get list of hypervisors"));
}

// Only zones marked available are returned, in seed order, so zone2 is skipped.
TEST_F(Listings, AvailabilityZones) {
    seed(R"({"availability_zones": [{"name": "nova", "available": true}, {"name": "zone2", "available": false},
                                     {"name": "zone3", "available": true}]})");
    std::vector<std::string> names;
    ASSERT_EQ(api().get_available_availability_zone_names(names), 0) << log_.dump();
    EXPECT_EQ(names, (std::vector<std::string>{"nova", "zone3"}));

    names.clear();
    serve("GET", "/os-availability-zone$", 200,
          kestrel_test::sample("compute/os-availability-zone/availability-zone-list-resp.json"));
    ASSERT_EQ(api().get_available_availability_zone_names(names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"nova"});

    // Wraps the given entries in an availabilityZoneInfo array, so each case below changes only
    // the zone itself.
    const auto zones = [](const std::string& entries) { return R"({"availabilityZoneInfo": [)" + entries + "]}"; };
    // Zones that are all unavailable give 0 with no names; any malformed zone, missing array or
    // non-200 status gives 2.
    const std::vector<AnswerCase> cases{
        {"all unavailable", 200, zones(R"({"zoneName": "a", "zoneState": {"available": false}})"), 0, ""},
        {"zone without state", 200, zones(R"({"zoneName": "a"})"), 2,
         ": internal availability zone object doesn't have 'zoneState' attribute"},
        {"state no object", 200, zones(R"({"zoneName": "a", "zoneState": true})"), 2,
         ": availability zone state is not an abject"},
        {"state without available", 200, zones(R"({"zoneName": "a", "zoneState": {}})"), 2,
         ": availability zone state object doesn't have 'available' attribute"},
        {"available no boolean", 200, zones(R"({"zoneName": "a", "zoneState": {"available": "yes"}})"), 2,
         ": zone state object available attribute is not a boolean"},
        {"zone without name", 200, zones(R"({"zoneState": {"available": true}})"), 2,
         ": internal availability zone object doesn't have 'zoneName' attribute"},
        {"name no string", 200, zones(R"({"zoneName": 1})"), 2, ": availability zone name is not a string"},
        {"name empty", 200, zones(R"({"zoneName": ""})"), 2, ": internal availability zone name is empty"},
        {"zone no object", 200, zones("1"), 2, ": internal availability zone is not an object"},
        {"info missing", 200, R"({"zones": []})", 2, ": availabilityZoneInfo array does not exist"},
        {"info no array", 200, R"({"availabilityZoneInfo": {}})", 2, ": availabilityZoneInfo array is not an array"},
        {"empty", 200, "{}", 2, ": availability zone main object is empty"},
        {"status", 500, "{}", 2, ": got unexpected http return code: 500"},
    };
    // No case may leave any name in the output, not even the one that returns 0.
    answer_cases("GET", "/os-availability-zone$", cases, [&](const AnswerCase&) {
        std::vector<std::string> out;
        const int result = api().get_available_availability_zone_names(out);
        EXPECT_TRUE(out.empty());
        return result;
    });
}

}  // namespace
