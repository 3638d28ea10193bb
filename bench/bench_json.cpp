// Cost of reading a large server list: collecting the body as libcurl hands
// it over in chunks, and parsing it into a JSON document.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/json_helpers.h"

namespace {

// One server of a "servers/detail" answer, shaped after Nova's admin view.
const char* const server_template = R"({
 "OS-DCF:diskConfig": "AUTO", "OS-EXT-AZ:availability_zone": "nova",
 "OS-EXT-SRV-ATTR:host": "compute", "OS-EXT-SRV-ATTR:hypervisor_hostname": "fake-mini",
 "OS-EXT-SRV-ATTR:instance_name": "instance-00000001", "OS-EXT-STS:power_state": 1,
 "OS-EXT-STS:task_state": null, "OS-EXT-STS:vm_state": "active",
 "OS-SRV-USG:launched_at": "2013-09-23T13:53:12.774549", "OS-SRV-USG:terminated_at": null,
 "accessIPv4": "1.2.3.4", "accessIPv6": "80fe::",
 "addresses": {"private": [{"OS-EXT-IPS-MAC:mac_addr": "00:0c:29:0d:11:74", "OS-EXT-IPS:type": "fixed",
                            "addr": "192.168.1.30", "version": 4}]},
 "config_drive": "", "created": "2013-09-23T13:53:12Z",
 "flavor": {"id": "1", "links": [{"href": "http://openstack.example.com/openstack/flavors/1", "rel": "bookmark"}]},
 "hostId": "2091634baaccdc4c5a1d57069c833e402921df696b7f970791b12ec6",
 "id": "", "image": {"id": "70a599e0-31e7-49b7-b260-868f441e862b",
   "links": [{"href": "http://openstack.example.com/openstack/images/70a599e0-31e7-49b7-b260-868f441e862b",
              "rel": "bookmark"}]},
 "key_name": null,
 "links": [{"href": "http://openstack.example.com/v2/openstack/servers/x", "rel": "self"},
           {"href": "http://openstack.example.com/openstack/servers/x", "rel": "bookmark"}],
 "metadata": {"My Server Name": "Apache1"}, "name": "", "os-extended-volumes:volumes_attached": [],
 "progress": 0, "security_groups": [{"name": "default"}], "status": "ACTIVE",
 "tenant_id": "6f70656e737461636b20342065766572", "updated": "2013-09-03T04:01:33Z",
 "user_id": "fake"})";

// Builds a "servers/detail" body of `count` servers. The template is parsed once, copied for each
// server, and each copy gets its own id and name. For example, i = 7 gives the id tail
// "100000000007" and the name "server-7", so no two entries are the same.
std::string make_server_list(int count) {
    // as_object throws if the template is not a JSON object, so the template must stay an object
    // at its top level.
    const boost::json::object one = boost::json::parse(server_template).as_object();
    boost::json::array servers;
    // Reserving the full count up front means the array never regrows while it is filled.
    servers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        boost::json::object server = one;
        server["id"] = "9cbefc35-d372-40c5-88e2-" + std::to_string(100000000000 + i);
        server["name"] = "server-" + std::to_string(i);
        servers.emplace_back(std::move(server));
    }
    // The list is wrapped under "servers", the same shape as the answer being benchmarked.
    return boost::json::serialize(boost::json::object{{"servers", std::move(servers)}});
}

// Turns off both the logger configuration read and logging itself, so no log output is included in
// the timings.
void quiet_log() {
    KsLogStream::read_config_ = false;
    KsLogStream::m_logging_enabled = false;
}

void BM_ParseServerList(benchmark::State& state) {
    quiet_log();
    // The body is built outside the loop, so only the parse is timed.
    const std::string body = make_server_list(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A fresh document each iteration makes every parse start from an empty value.
        boost::json::value document;
        benchmark::DoNotOptimize(kestrel::openstack::parse_result_string(body, document));
        benchmark::DoNotOptimize(document);
    }
    // Iterations times body size lets the library report throughput in bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseServerList)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_CollectServerList(benchmark::State& state) {
    quiet_log();
    const std::string body = make_server_list(static_cast<int>(state.range(0)));
    // A default-constructed conf is enough here because no request is ever sent.
    const conf settings;
    constexpr std::size_t chunk = std::size_t{16} * 1024;  // libcurl's usual write size
    for (auto _ : state) {
        // A new curlAPI each iteration means every body is collected into a fresh object.
        curlAPI api(settings);
        // Hands the body over in chunk-sized pieces, with a shorter last piece. For example, a
        // 40,000-byte body arrives as 16,384, 16,384 and 7,232 bytes.
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            const std::size_t n = std::min(chunk, body.size() - at);
            // Passes size 1 and nmemb n, the same arguments libcurl gives a write callback. The
            // const_cast is needed because the callback takes a non-const char pointer.
            benchmark::DoNotOptimize(api.write_function(const_cast<char*>(body.data() + at), 1, n));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CollectServerList)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
