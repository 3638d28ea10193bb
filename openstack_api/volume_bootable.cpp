// The bootable flag of a volume. A volume made without an image (the copy of
// a boot volume that had no image metadata) is not bootable, and the compute
// service refuses to boot a server from it.
#include <string>

#include "openstack_api/curl_api_base.h"
#include "openstack_api/exchange.h"
#include "openstack_api/url_segment.h"

int kestrel::openstack::curlAPI_base::make_volume_bootable(const std::string& id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        const Exchange request{.signature = signature,
                               .url = get_volume_url() + "/volumes/" + url_segment(id) + "/action",
                               .method = POST,
                               .body = R"({"os-set_bootable": {"bootable": true}})",
                               .refused = ": unable to make volume " + id + " bootable, got http code: "};
        return exchange(*this, request, [](const std::string&) { return 0; });
    });
}
