// The server table, the existence checks and the special backup options.
#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/json_helpers.h"
#include "openstack_module/ks_module_openstack.h"
#include "utils/kestrel_root.h"
#include "utils/quoting.h"

using kestrel::openstack::openstack_vm_info;

// Writes the header row alone; list_all_resources writes the same header text itself, so both must
// keep the ID|Name|Status column order of the rows.
int kestrel::openstack::list_header_labels() {
    std::cout << "ID|Name|Status" << std::endl;
    return 0;
}

// Forwards to the namespace function so the module prints the same header as free code.
int KsModuleOpenstack::list_header_labels() { return kestrel::openstack::list_header_labels(); }

// Prints the server rows without a header.
int KsModuleOpenstack::list_all_resources() { return list_all_resources(false); }

// Prints the same rows preceded by the header row.
int KsModuleOpenstack::list_all_resources_with_header_labels() { return list_all_resources(true); }

// Returns 0 after printing, or 2 when the API version, the login or the server list cannot be had,
// or when anything throws. Every failure is logged and prints nothing, since the table is written
// only once all three steps succeed. An empty server list prints just the header, or nothing at
// all.
int KsModuleOpenstack::list_all_resources(bool with_header) {
    try {
        curlAPI api(config);
        if (!load_api_version(false)) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get API version ";
            return 2;
        }
        if (api.login(false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable login to url: " << config.identity_url;
            return 2;
        }
        std::vector<openstack_vm_info> servers;
        if (api.get_server_list(servers) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of servers";
            return 2;
        }
        // The client reads the table line by line; one write keeps it whole.
        std::ostringstream table;
        if (with_header) table << "ID|Name|Status\n";
        for (const auto& server : servers) table << server.id << '|' << server.name << '|' << server.status << '\n';
        std::cout << table.str() << std::flush;
        return 0;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
        return 2;
    }
}

// Returns 14 when no VM id is configured; 2 when the server list fails, the configured VM is not
// in it, the resource is that VM or no server has the resource's id; and 0 otherwise. The
// configured VM's presence is checked first, and its name is copied into config.current_host on
// every path that gets past that check.
int KsModuleOpenstack::check_resource(const std::string& resource) {
    if (config.kestrel_vm_id.empty()) {
        KS_LOG_FN(KsLogLvl::Error) << ": Kestrel VM id is empty. Please make sure you specified the parameter "
                                   << kestrel::as_quoted_single("kestrel-vm-id ") << " in the module config file "
                                   << kestrel::root_path(std::string("etc/") +
                                                         kestrel::openstack::module_config_file_name);
        return 14;
    }
    try {
        curlAPI api(config);
        std::vector<openstack_vm_info> servers;
        if (api.get_server_list(servers) != 0) return 2;  // reported by the listing

        const auto proxy = std::find_if(servers.begin(), servers.end(),
                                        [&](const openstack_vm_info& s) { return s.id == config.kestrel_vm_id; });
        if (proxy == servers.end()) {
            KS_LOG_FN(KsLogLvl::Error) << ": the VM '" << config.current_host << "' does not exist in Openstack";
            return 2;
        }
        config.current_host = proxy->name;

        // An empty resource only verifies the configured VM; selected_vm is left untouched.
        if (resource.empty()) return 0;
        if (resource == config.kestrel_vm_id) {
            KS_LOG_FN(KsLogLvl::Error) << ": the VM '" << config.kestrel_vm_id << "' can't backup itself";
            return 2;
        }
        bool found = false;
        for (const auto& server : servers) {
            // No break: when several servers carry the id, the last one's fields are the ones
            // kept.
            if (server.id != resource) continue;
            selected_vm.id = server.id;
            selected_vm.name = server.name;
            selected_vm.status = server.status;
            found = true;
        }
        if (!found) {
            KS_LOG_FN(KsLogLvl::Error) << ": there is no such VM: '" << resource << "' in Openstack";
            return 2;
        }
        return 0;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
        return 2;
    }
}

// False for an empty resource, a failed API version or server list, or an exception; otherwise
// matching options.resource against the listed ids is left to server_id_exists.
bool KsModuleOpenstack::resource_exists() {
    if (options.resource.empty()) {
        KS_LOG_FN(KsLogLvl::Error) << ": resource is empty";
        return false;
    }
    try {
        curlAPI api(config);
        if (!load_api_version(false)) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get API version ";
            return false;
        }
        std::vector<openstack_vm_info> servers;
        if (api.get_server_list(servers) != 0) return false;  // reported by the listing
        return kestrel::openstack::server_id_exists(servers, options.resource);
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
        return false;
    }
}

// Each line is name, type and description separated by tabs, and all are written and flushed
// together.
void KsModuleOpenstack::autonomous_options() {
    std::cout << "script_before_snapshot\t\t : string \tExecute script before snapshot(s) creation\n"
              << "script_after_snapshot\t\t : string \tExecute script after snapshot(s) creation\n"
              << "execution_script_timeout\t : integer \tScript timeout, seconds\n"
              << std::flush;
}

void KsModuleOpenstack::usage_custom() {}
