// Every list the client reads goes past its first page: the ids of images,
// flavors and server groups, the hypervisors and the group of a server. The
// service names the next page in a link (server groups: by offset); a page
// that leads back to one already read fails the list.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/marked_objects.h"
#include "openstack_api/ops_fixture.h"
#include "openstack_api/pagination.h"

namespace json = boost::json;
using kestrel::openstack::openstack_hypervisor_info;

namespace {

class Paging : public kestrel_test::CloudOps {
protected:
    // Queries of the GETs whose path ends with `suffix`, in order.
    std::vector<std::string> queries(const std::string& suffix) {
        std::vector<std::string> found;
        for (const auto& request : requests_to("GET", suffix)) found.emplace_back(request.at("query").as_string());
        return found;
    }
};

TEST_F(Paging, EveryListIsReadPastItsFirstPage) {
    seed(R"({"images": [{"id": "image-2"}, {"id": "image-3"}],
             "server_groups": [{"id": "group-2", "name": "g2"}, {"id": "group-3", "name": "g3"}],
             "hypervisors": [{"hypervisor_hostname": "compute-2.local", "host_ip": "127.0.0.2"},
                             {"hypervisor_hostname": "compute-3.local", "hypervisor_type": "KVM",
                              "host_ip": "127.0.0.3"}]})");
    const std::string member = seed(R"({"servers": [{"name": "grouped", "server_group": "group-3"}]})")
                                   .at("servers").at(0).as_string().c_str();
    cloud().config(R"({"page_size": 2})");

    struct Case {
        const char* what;
        std::function<int(std::vector<std::string>&)> read;
        const char* path;
        std::string last;  // the item on the last page
        std::vector<std::string> queries;  // "?" stands for the marker, the last item of the page before
    };
    auto hypervisor_names = [this](std::vector<std::string>& out) {
        std::vector<openstack_hypervisor_info> hypervisors;
        const int rc = api().get_hypervisor_info(hypervisors);
        for (const auto& h : hypervisors) out.push_back(h.hypervisor_hostname);
        return rc;
    };
    const std::vector<Case> cases{
        {"image ids", [this](auto& out) { return api().get_image_ids(out); }, "/images", "image-3",
         {"", "limit=2&marker=?"}},
        {"flavor ids", [this](auto& out) { return api().get_flavor_ids_labels(out); }, "/flavors", "7(m1.xlarge)",
         {"", "limit=2&marker=?", "limit=2&marker=?"}},
        {"server group ids", [this](auto& out) { return api().get_server_group_ids(out); }, "/os-server-groups",
         "group-3", {"", "offset=2", "offset=3"}},
        {"hypervisors", hypervisor_names, "/os-hypervisors/detail", "compute-3.local", {"", "limit=2&marker=2"}},
    };
    seed(R"({"flavors": [{"id": "7", "name": "m1.xlarge", "ram": 16384}]})");  // five flavors: 2 + 2 + 1
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cloud().control("DELETE", "/_fake/requests");
        std::vector<std::string> items;
        ASSERT_EQ(c.read(items), 0) << log_.dump();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.back(), c.last);
        const auto asked = queries(c.path);
        ASSERT_EQ(asked.size(), c.queries.size());
        for (std::size_t page = 0; page < asked.size(); ++page) {
            std::string expected = c.queries[page];
            if (expected.ends_with("?")) {
                const std::string marker = items.at(page * 2 - 1);
                expected.replace(expected.size() - 1, 1, marker.substr(0, marker.find('(')));
            }
            EXPECT_EQ(asked[page], expected) << page;
        }
    }

    // The hypervisor of a server and the group of a server on a later page.
    server_conf configuration;
    configuration.hypervisor_hostname = "compute-3.local";
    ASSERT_EQ(api().get_hypervisor_info(configuration), 0) << log_.dump();
    EXPECT_EQ(configuration.hypervisor_type, "KVM");
    EXPECT_EQ(configuration.hypervisor_ip, "127.0.0.3");
    std::string group;
    ASSERT_EQ(api().get_server_group_id(member, group), 0) << log_.dump();
    EXPECT_EQ(group, "group-3");
}

// A next page that was already read, or a service that ignores the offset,
// fails the list instead of asking for ever; the next page is asked at the
// configured endpoint whatever host its link names.
TEST_F(Paging, APageThatLeadsBackFailsTheList) {
    const std::string looping_images =
        R"({"images": [{"id": "a"}], "images_links": [{"rel": "next", "href": "http://elsewhere.invalid/x?marker=a"}]})";
    serve("GET", "/images$", 200, looping_images, -1);
    std::vector<std::string> ids;
    EXPECT_EQ(api().get_image_ids(ids), 2);
    EXPECT_TRUE(log_.contains(": the next page link repeats a page already read: 'marker=a'")) << log_.dump();
    EXPECT_EQ(queries("/compute/v2.1/images"), (std::vector<std::string>{"", "marker=a"}));

    const std::string looping_hypervisors = R"({"hypervisors": [{"hypervisor_hostname": "h"}], "hypervisors_links": )"
                                            R"([{"rel": "next", "href": "http://x/os-hypervisors/detail?marker=1"}]})";
    serve("GET", "/os-hypervisors/detail$", 200, looping_hypervisors, -1);
    std::vector<openstack_hypervisor_info> hypervisors;
    EXPECT_EQ(api().get_hypervisor_info(hypervisors), 2);
    EXPECT_EQ(hypervisors.size(), 2U);

    serve("GET", "/os-server-groups$", 200, R"({"server_groups": [{"id": "g", "members": []}]})", -1);
    ids.clear();
    EXPECT_EQ(api().get_server_group_ids(ids), 2);
    EXPECT_TRUE(log_.contains(": 'server_groups' page at 'offset=1' repeats an id already read: 'g'")) << log_.dump();
    std::string group;
    EXPECT_EQ(api().get_server_group_id("srv", group), 6);
    EXPECT_TRUE(log_.contains(": the server groups page at 'offset=1' repeats an id already read: 'g'"))
        << log_.dump();
    EXPECT_EQ(group, "");
}

// A service that names a new next page every time, for empty pages or for
// the same items again, is given up after a bound instead of asked forever.
TEST_F(Paging, NewNextLinksWithoutNewItemsFailTheList) {
    struct Case {
        const char* what;
        const char* path;  // of the list, and its member
        const char* name;
        const char* items;
        std::function<int()> read;
    };
    const auto marked = [this] {
        std::vector<std::string> ids;
        return kestrel::openstack::list_marked(api(), kestrel::openstack::ObjectKind::volume, {{"k", "v"}}, ids);
    };
    const auto image_ids = [this] {
        std::vector<std::string> ids;
        return api().get_image_ids(ids);
    };
    for (const Case& c : {Case{"empty pages", "/volumes/detail", "volumes", "[]", marked},
                          Case{"the same item again", "/images", "images", R"([{"id": "a"}])", image_ids}}) {
        SCOPED_TRACE(c.what);
        cloud().control("DELETE", "/_fake/fault");
        cloud().control("DELETE", "/_fake/requests");
        log_.clear();
        for (int page = 1; page <= 20; ++page)
            serve("GET", std::string(c.path) + "$", 200,
                  std::string(R"({")") + c.name + R"(": )" + c.items + R"(, ")" + c.name +
                      R"(_links": [{"rel": "next", "href": "http://x/)" + c.name + "?limit=1&marker=m" +
                      std::to_string(page) + R"("}]})");
        EXPECT_NE(c.read(), 0);
        EXPECT_TRUE(log_.contains(" pages in a row brought nothing new, yet each names a next page")) << log_.dump();
        EXPECT_EQ(queries(c.path).size(), static_cast<std::size_t>(kestrel::openstack::pages_without_progress) + 1);
    }
}

}  // namespace
