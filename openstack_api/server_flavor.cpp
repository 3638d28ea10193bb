// The flavor a server runs with, as the compute service embeds it in the
// server: it stays readable after the flavor itself was deleted or changed.
#include <string>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/exchange.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/record_readers.h"
#include "openstack_api/url_segment.h"

namespace kestrel::openstack {

namespace json = boost::json;

namespace {

/// The first compute microversion that shows a server's flavor itself, its
/// ephemeral and swap sizes included, instead of a link to it.
constexpr const char* embedded_flavor_microversion = "X-OpenStack-Nova-API-Version: 2.47";

}  // namespace

int curlAPI_base::get_server_flavor(const std::string& server_id, openstack_flavor& flavor) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        const Exchange request{.signature = signature,
                               .url = get_compute_url() + "/servers/" + url_segment(server_id),
                               .headers = {embedded_flavor_microversion},
                               .refused = ": unable to get the flavor of server " + server_id + ", got http code: "};
        const Member server{"server", ": server object is empty", ": json value is not an object",
                            ": json object is empty. Expected server info"};
        return exchange(*this, request, member(*this, signature, 6, server, [&](const json::object& object) {
            const auto* embedded = object.if_contains("flavor");
            // Without the sizes (a service older than the microversion) no
            // disk could be told apart.
            if (embedded == nullptr || !embedded->is_object() || !embedded->get_object().contains("ephemeral")) {
                KS_LOG(KsLogLvl::Error) << signature << ": the answer shows no ephemeral disk size of the flavor "
                                        << "of server " << server_id;
                return 6;
            }
            const json::object& found = embedded->get_object();
            flavor = read_flavor(found);
            if (const auto* name = found.if_contains("original_name"); name != nullptr && name->is_string())
                flavor.name = std::string(name->get_string());
            return 0;
        }));
    });
}

}  // namespace kestrel::openstack
