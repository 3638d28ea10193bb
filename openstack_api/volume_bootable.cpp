// The bootable flag of a volume. A volume made without an image (the copy of
// a boot volume that had no image metadata) is not bootable, and the compute
// service refuses to boot a server from it.
#include <exception>
#include <string>

#include <boost/system/system_error.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/url_segment.h"

int kestrel::openstack::curlAPI_base::make_volume_bootable(const std::string& id) noexcept {
    try {
        std::string response;
        if (process_curl_api_request(get_volume_url() + "/volumes/" + url_segment(id) + "/action", POST, response,
                                     R"({"os-set_bootable": {"bootable": true}})", false, true) != 0) {
            return 2;
        }
        if (http_code != 200) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to make volume " << id << " bootable, got http code: "
                                       << http_code << ", API response: " << response;
            return 2;
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}
