#include "openstack_module/ks_module_openstack.h"

#include <map>
#include <utility>

#include "utils/version.h"

// Taken by value: one copy of the options, once at start-up.
// cppcheck-suppress passedByValue
KsModuleOpenstack::KsModuleOpenstack(KsModuleOptions options)  // NOLINT(performance-unnecessary-value-param)
    : KsModuleUniversal(options) {}

KsModuleOpenstack::~KsModuleOpenstack() = default;

std::string KsModuleOpenstack::get_full_module_version() {
    return kestrel::version_current_string + "." + kestrel::openstack::module_build_id;
}

ConfigOptionPresenceType KsModuleOpenstack::get_config_option_presence_type(const std::string& name) {
    // Built on first use and shared by every later call.
    static const std::map<std::string, ConfigOptionPresenceType> presence{
        // The endpoints may come from the catalog, and an application
        // credential replaces project, user, password and domain.
        {"identity_url", Mandatory},
        {"kestrel-vm-id", Mandatory},
        {"timeout", Optional},
        {"admin_name", Optional},
        {"admin_password", Optional},
        {"enable_ssl", Optional},
        {"ca_info", Optional},
        {"curl_verbose", Optional},
        {"script_transport", Optional},
        {"ssh_user", Optional},
        {"ssh_connection_timeout", Optional},
        {"ssh_key_file", Optional},
    };
    const auto found = presence.find(name);
    return found == presence.end() ? Optional : found->second;
}

std::string KsModuleOpenstack::resolve_config_option_merge_conflict(const std::string& name,
                                                                    const std::string& value) {
    // An old configuration that named curl_verbose without a value meant "on".
    if (name == "curl_verbose" && value.empty()) return "yes";
    return value;
}
