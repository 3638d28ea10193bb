// The restore parameters: their listing for the backup system, the checks
// against the cloud before a restore, and their reading for deployment.
#include "openstack_module/restore_parameters.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_module/ks_module_openstack.h"
#include "openstack_module/restore_network_choice.h"
#include "openstack_module/restore_parameter_table.h"
#include "utils/joining.h"
#include "utils/quoting.h"
#include "utils/validation.h"

using kestrel::as_quoted_single;
using kestrel::join_log;
using kestrel::openstack::openstack_network;
using kestrel::openstack::openstack_vm_info;
using kestrel::openstack::restore_check;
using kestrel::openstack::restore_choice_list;
using kestrel::openstack::restore_parameter;

namespace {

bool is_one_of(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The value must be one of the parameter's choice list (and a UUID where the
// kind says so); the error names what the cloud offers.
bool check_choice(curlAPI& api, const restore_parameter& parameter, const std::string& value, std::string& error) {
    // The UUID form is checked before any request, so a malformed value costs no list fetch.
    if (parameter.check == restore_check::uuid_in_list && !ks_utils_common::is_valid_uuid(value)) {
        error = kestrel::openstack::invalid_value_error(parameter.name, value);
        return false;
    }
    // Throws std::logic_error if the row's list is none; every in_list and uuid_in_list row in the
    // table has a list.
    const auto& source = kestrel::openstack::restore_choice_source_of(parameter.choices);
    std::vector<std::string> ids;
    if (source.ids(api, ids) != 0) {
        error = source.list_error;
        return false;
    }
    if (is_one_of(ids, value)) return true;
    // Labels are fetched only on a miss, and a failure there reports the same list error.
    std::vector<std::string> labels;
    if (source.labels && source.labels(api, labels) != 0) {
        error = source.list_error;
        return false;
    }
    // Example: flavor_id x not in the list gives: unable to find the specified flavor: 'x' among
    // available flavors: followed by the flavors' id(name) labels.
    error = source.not_found + as_quoted_single(value) + source.among;
    if (source.show_list) error += join_log(source.labels ? labels : ids);
    return false;
}

// The network list is needed also without a named network: the recorded
// networks are chosen from it.
bool check_network(curlAPI& api, const std::string& named, const std::filesystem::path& recorded,
                   std::vector<std::string>& restore_networks, std::string& error) {
    std::vector<openstack_network> networks;
    if (api.get_network_list(networks) != 0) {
        error = "unable to get list of available networks ";
        return false;
    }
    return kestrel::openstack::choose_restore_networks(networks, named, recorded, restore_networks, error);
}

// A fixed address needs a named network and must not be taken by a server.
bool check_fixed_ip(curlAPI& api, const std::string& address, bool network_named, std::string& error) {
    // The named-network test comes first, so a fixed_ip without network_uuid fails before the
    // address is parsed or servers are listed.
    if (!network_named) {
        error = "value for restore option " + as_quoted_single("fixed_ip") + " is set, however option " +
                as_quoted_single("network_uuid") + " is not set";
        return false;
    }
    if (!ks_utils_common::is_ip_address(address)) {
        error = "Invalid user-specified IP address: " + as_quoted_single(address);
        return false;
    }
    std::vector<openstack_vm_info> servers;
    if (api.get_server_list(servers) != 0) {
        error = "unable to get list of servers";
        return false;
    }
    for (const auto& server : servers) {
        if (!is_one_of(server.addresses, address)) continue;
        error = "user-specified IP address " + as_quoted_single(address) +
                " is already in use by VM: " + as_quoted_single(server.id) + "(" + server.name + ")";
        return false;
    }
    return true;
}

// The parameters that have a check, in the order the checks run.
std::vector<const restore_parameter*> checks_in_order() {
    std::vector<const restore_parameter*> checks;
    for (const auto& parameter : kestrel::openstack::restore_parameter_table())
        if (parameter.check != restore_check::none) checks.push_back(&parameter);
    // stable_sort keeps table order between equal ranks; the pointers point into the static table
    // and stay valid.
    std::stable_sort(checks.begin(), checks.end(),
                     [](const auto* a, const auto* b) { return a->check_rank < b->check_rank; });
    return checks;
}

}  // namespace

// Explicit ASCII ranges rather than locale-dependent classification. Examples: vol-1.img and
// disk_0 pass; a/b, .. and the empty string fail.
bool kestrel::openstack::is_safe_restore_name(const std::string& text) {
    if (text.empty() || text == "." || text == "..") return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// Prints one line per table row as name: kind :values:description:, where values is the row's
// default, or its fetched choices joined with the none word appended. Nothing is printed when the
// version, the login or any list fetch fails.
void KsModuleOpenstack::list_restore_parameters() {
    try {
        (void)load_module_config();
        if (!load_api_version(false)) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get API version";
            return;
        }
        curlAPI api(config);
        if (api.login(false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to login";
            return;
        }
        std::map<restore_choice_list, std::vector<std::string>> lists;
        for (const auto& source : kestrel::openstack::restore_choice_sources()) {
            // operator[] creates the entry that the fetch fills in place.
            if (source.ids(api, lists[source.list]) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": " << source.list_error;
                return;
            }
        }
        // The client reads the table line by line; one write keeps it whole.
        std::ostringstream table;
        for (const auto& parameter : kestrel::openstack::restore_parameter_table()) {
            table << parameter.name << ": " << parameter.kind << " :";
            if (parameter.choices == restore_choice_list::none) {
                table << parameter.default_value;
            } else {
                // A copy, so appending the none word leaves the fetched list unchanged.
                std::vector<std::string> choices = lists[parameter.choices];
                if (parameter.none_word) choices.emplace_back(parameter.none_word);
                table << kestrel::join_param(choices);
            }
            table << ":" << parameter.description << ":\n";
        }
        std::cout << table.str() << std::flush;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
}

// Returns false when the operation directory is missing, the version or login fails, any check
// fails or anything throws. Without deployment, only the directory is checked. Otherwise each
// check runs in rank order, and the first failure is logged and ends the run; the network check
// also replaces restore_networks when it chooses recorded networks.
bool KsModuleOpenstack::before_restore() {
    try {
        KS_LOG(KsLogLvl::Info) << "Got a task to restore an archive " << options.record_id << std::endl;

        const std::string& directory = options.tmp_operation_directory;
        if (!std::filesystem::is_directory(directory)) {
            KS_LOG_FN(KsLogLvl::Error) << ": directory " << as_quoted_single(directory) << " doesn't exist";
            return false;
        }
        if (without_deployment_restore) return true;

        if (!load_api_version(false)) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get API version ";
            return false;
        }
        curlAPI api(config);
        if (api.login(false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to login ";
            return false;
        }

        bool network_named = false;
        for (const restore_parameter* parameter : checks_in_order()) {
            std::string value;
            // A value equal to the row's none word counts as not given: network_uuid ORIGINAL
            // reaches the network choice as no name, and server_group_id NONE skips its list
            // check.
            const bool given = find_special_param(parameter->name, value) &&
                               !(parameter->none_word && value == parameter->none_word);
            std::string error;
            bool ok = true;
            switch (parameter->check) {
            case restore_check::network:
                // Set here and read by the fixed_ip case, which relies on network_uuid ranking
                // before fixed_ip.
                network_named = given;
                ok = check_network(api, given ? value : std::string(),
                                   std::filesystem::path(reference_snapshot_directory_path()) / "net_uuids",
                                   restore_networks, error);
                break;
            case restore_check::fixed_ip:
                // An absent value passes; the fixed_ip and list checks run only on a given value,
                // unlike the network check.
                ok = !given || check_fixed_ip(api, value, network_named, error);
                break;
            case restore_check::in_list:
            case restore_check::uuid_in_list:
                ok = !given || check_choice(api, *parameter, value, error);
                break;
            case restore_check::none:
                break;
            }
            if (!ok) {
                KS_LOG_FN(KsLogLvl::Error) << ": " << error;
                return false;
            }
        }
        return true;
    } catch (const std::filesystem::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::filesystem:" << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return false;
}

// Walks the table in listing order and lets each row's reader store its value; rows not passed
// keep their defaults. dd_block_size and remove_volumes_at_restore_failure go into the module's
// members through restore_reading, and the rest into the returned choices.
kestrel::openstack::restore_choices KsModuleOpenstack::read_restore_parameters() {
    kestrel::openstack::restore_choices choices;
    kestrel::openstack::restore_reading into{choices, dd_block_size, remove_volumes_at_restore_failure};
    for (const auto& parameter : kestrel::openstack::restore_parameter_table()) {
        std::string value;
        // For read_when_empty rows, being passed at all counts, so an empty value still reaches
        // the reader; the value is fetched afterwards.
        const bool given = parameter.read_when_empty ? has_special_param_passed_from_client(parameter.name)
                                                     : find_special_param(parameter.name, value);
        if (!given) continue;
        if (parameter.read_when_empty) (void)find_special_param(parameter.name, value);
        parameter.read(parameter, value, into);
    }
    // restore_networks is whatever before_restore's network check left, not something read here.
    choices.server.network_ids = restore_networks;
    return choices;
}
