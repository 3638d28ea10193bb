// Cost of listing the servers of a large project: 5,000 servers read page
// by page (following the "next" links) into records. The pages come from
// memory, so the figure is the client's own work, not the network's.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"

namespace {

// A server of a "servers/detail" answer, shaped after Nova's user view.
boost::json::object make_server(int i) {
    const std::string id = "9cbefc35-d372-40c5-88e2-" + std::to_string(100000000000 + i);
    return {
        {"id", id},
        {"name", "server-" + std::to_string(i)},
        {"status", "ACTIVE"},
        {"tenant_id", "6f70656e737461636b20342065766572"},
        {"metadata", {{"My Server Name", "Apache1"}}},
        {"addresses",
         {{"private",
           boost::json::array{{{"OS-EXT-IPS-MAC:mac_addr", "00:0c:29:0d:11:74"},
                               {"OS-EXT-IPS:type", "fixed"},
                               {"addr", "192.168.1." + std::to_string(i % 250)},
                               {"version", 4}}}}}},
        {"flavor", {{"id", "1"}}},
        {"links", boost::json::array{{{"href", "http://compute.example/v2.1/servers/" + id}, {"rel", "self"}}}},
        {"os-extended-volumes:volumes_attached", boost::json::array{{{"id", id}}}},
        {"security_groups", boost::json::array{{{"name", "default"}}}},
    };
}

// Answers GET requests from pages prepared per query, like a service that
// pages its list at `page_size`.
class PagedCloud : public kestrel::openstack::curlAPI_base {
public:
    PagedCloud(int servers, int page_size) {
        std::string query;
        for (int first = 0; first <= servers; first += page_size) {
            boost::json::array page;
            for (int i = first; i < std::min(servers, first + page_size); ++i) page.emplace_back(make_server(i));
            boost::json::object answer{{"servers", page}};
            std::string next;
            if (static_cast<int>(page.size()) == page_size) {
                next = "limit=" + std::to_string(page_size) + "&marker=" + std::string(page.back().at("id").as_string());
                answer["servers_links"] =
                    boost::json::array{{{"href", "http://compute.example/v2.1/servers/detail?" + next}, {"rel", "next"}}};
            }
            pages_[base_ + "/servers/detail" + (query.empty() ? "" : "?" + query)] = boost::json::serialize(answer);
            if (next.empty()) break;
            query = next;
        }
    }

    int process_curl_api_request(const std::string& url, kestrel::openstack::RequestType, std::string& response,
                                 const std::string&, bool, bool) override {
        const auto found = pages_.find(url);
        http_code = found == pages_.end() ? 404 : 200;
        response = found == pages_.end() ? std::string("{}") : found->second;
        return 0;
    }
    std::string get_compute_url() const override { return base_; }
    std::string get_volume_url() const override { return base_; }

private:
    std::string base_ = "http://compute.example/v2.1";
    std::map<std::string, std::string> pages_;
};

void BM_ListServersAcrossPages(benchmark::State& state) {
    KsLogStream::read_config_ = false;
    KsLogStream::m_logging_enabled = false;
    PagedCloud cloud(5000, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<kestrel::openstack::openstack_vm_info> servers;
        if (cloud.get_server_list(servers) != 0 || servers.size() != 5000) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(servers);
    }
    state.SetItemsProcessed(state.iterations() * 5000);
}
// 1000 is the compute service's usual maximum page, 100 a small one.
BENCHMARK(BM_ListServersAcrossPages)->Arg(1000)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
