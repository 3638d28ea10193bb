// API version discovery and the client check.
#include <iostream>
#include <ostream>
#include <string>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_module/ks_module_openstack.h"
#include "openstack_module/lvm_activation.h"
#include "openstack_module/proxy_settings.h"
#include "utils/quoting.h"
#include "utils/version.h"

namespace {

// Strips one leading 'v': "v2.1" gives "2.1", while "2.1" and "" are returned unchanged.
std::string without_leading_v(const std::string& version) {
    return !version.empty() && version.front() == 'v' ? version.substr(1) : version;
}

}  // namespace

// Fills each empty endpoint URL from the service catalog, in the order Compute, Volume, Image, and
// keeps any configured URL as it is. A required endpoint missing from the catalog fails the call.
// A missing image endpoint leaves image_url empty, and the loop goes on. Lines go to Info when
// verbose, otherwise to Debug.
bool KsModuleOpenstack::resolve_endpoints(curlAPI& api, bool verbose) {
    using kestrel::openstack::Service;
    struct Endpoint {
        std::string* url;
        Service service;
        const char* label;
        bool required;
    };
    // Only servers booted from an image need the image service; a cloud
    // without one still backs up the others.
    const Endpoint endpoints[] = {{&config.compute_url, Service::compute, "Compute", true},
                                  {&config.volume_url, Service::block_storage, "Volume", true},
                                  {&config.image_url, Service::image, "Image", false}};
    const auto level = verbose ? KsLogLvl::Info : KsLogLvl::Debug;
    for (const auto& endpoint : endpoints) {
        if (!endpoint.url->empty()) {
            KS_LOG(level) << endpoint.label << " endpoint: " << *endpoint.url << " (configured)" << std::endl;
            continue;
        }
        std::string error;
        // catalog_endpoint writes the found URL straight into the config field through the
        // pointer.
        if (api.catalog_endpoint(endpoint.service, *endpoint.url, error) != 0) {
            if (!endpoint.required) {
                endpoint.url->clear();
                KS_LOG(level) << endpoint.label << " endpoint: none (" << error << ")" << std::endl;
                continue;
            }
            KS_LOG_FN(KsLogLvl::Error) << ": " << endpoint.label << " endpoint: " << error;
            return false;
        }
        KS_LOG(level) << endpoint.label << " endpoint: " << *endpoint.url << " (from the catalog: interface "
                      << config.interface << ", "
                      << (config.region.empty() ? std::string("any region") : "region " + config.region) << ")"
                      << std::endl;
    }
    return true;
}

// Probes the identity service, sets identity_url to its versioned root, resolves the remaining
// endpoints, then probes compute and volume. The versions found are stored in config.api_version.
// Any step that fails, or any exception, returns false after logging an Error.
bool KsModuleOpenstack::load_api_version(bool verbose) {
    try {
        curlAPI api(config);

        if (config.curl_verbose) KS_LOG(KsLogLvl::Info) << "Identity URL: " << config.identity_url << std::endl;
        std::string identity_version;
        std::string identity_root;
        // identity_root receives the identity URL without its version, which is then rebuilt
        // below.
        if (api.get_api_version(config.identity_url, identity_version, &identity_root) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to work with openstack identity API on current host: "
                                       << config.current_host;
            return false;
        }
        KS_LOG(KsLogLvl::Debug) << "Clear identity URL : " << kestrel::as_quoted_single(identity_root);

        // Major version only: a root R with "v3.14" gives "R/v3". A version without a '.' is kept
        // whole, because find returns npos and substr then takes the full string.
        config.identity_url = identity_root + "/" + identity_version.substr(0, identity_version.find('.'));
        // Endpoints are resolved only after identity_url carries its version.
        if (!resolve_endpoints(api, verbose)) return false;

        if (config.curl_verbose) KS_LOG(KsLogLvl::Info) << "Compute URL: " << config.compute_url << std::endl;
        std::string compute_version;
        if (api.get_api_version(config.compute_url, compute_version, nullptr) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to work with openstack compute API on current host: "
                                       << config.current_host;
            return false;
        }

        if (config.curl_verbose) KS_LOG(KsLogLvl::Info) << "Volume URL: " << config.volume_url << std::endl;
        std::string volume_version;
        if (api.get_api_version(config.volume_url, volume_version, nullptr) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to work with openstack volume API on current host: "
                                       << config.current_host;
            return false;
        }

        if (verbose) {
            KS_LOG(KsLogLvl::Info) << "Identity API version: " << identity_version << std::endl;
            KS_LOG(KsLogLvl::Info) << "Compute version: " << compute_version << std::endl;
            KS_LOG(KsLogLvl::Info) << "Volume version: " << volume_version << std::endl;
        }

        // Login paths take the major version only: v3.14 -> v3.
        const std::string identity_major = identity_version.substr(0, identity_version.find('.'));
        // This repeats the value set before resolve_endpoints.
        config.identity_url = identity_root + "/" + identity_major;
        config.api_version.identity = identity_major;
        // Compute and volume versions are stored without their 'v' ("v2.1" becomes "2.1"), while
        // the identity version keeps it ("v3").
        config.api_version.compute = without_leading_v(compute_version);
        config.api_version.volume = without_leading_v(volume_version);
        return true;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
        return false;
    }
}

// Returns 2 when the API versions cannot be loaded; otherwise it returns check_resource's result
// for an empty name.
int KsModuleOpenstack::check_client(const bool& verbose) {
    if (verbose) std::cout << "Module version: " << kestrel::version_current_string << std::endl;
    if (!load_api_version(verbose)) {
        KS_LOG_FN(KsLogLvl::Error) << ": unable to get API version ";
        return 2;
    }
    // Its result, if any, does not affect the return value.
    kestrel::openstack::warn_about_lvm_activation(kestrel::openstack::proxy_settings().lvm_config);
    return check_resource(std::string());
}
