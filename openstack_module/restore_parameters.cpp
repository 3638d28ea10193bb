// The restore parameters: their listing for the backup system, the checks
// against the cloud before a restore, and their reading for deployment.
#include "openstack_module/restore_parameters.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/json_helpers.h"
#include "openstack_module/ks_module_openstack.h"
#include "utils/answers.h"
#include "utils/joining.h"
#include "utils/quoting.h"
#include "utils/validation.h"

using kestrel::as_quoted_single;
using kestrel::join_log;
using kestrel::openstack::openstack_flavor;
using kestrel::openstack::openstack_network;
using kestrel::openstack::openstack_vm_info;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool kestrel::openstack::is_safe_restore_name(const std::string& text) {
    if (text.empty() || text == "." || text == "..") return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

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
        std::vector<openstack_network> networks;
        if (api.get_network_list(networks) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available networks";
            return;
        }
        std::vector<std::string> groups;
        if (api.get_server_group_ids(groups) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available server groups";
            return;
        }
        std::vector<openstack_flavor> flavors;
        if (api.get_flavor_list(flavors) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available flavors";
            return;
        }
        std::vector<std::string> volume_types;
        if (api.get_volume_type_ids(volume_types) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available volume types";
            return;
        }
        std::vector<std::string> images;
        if (api.get_image_ids(images) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available images";
            return;
        }
        std::vector<std::string> zones;
        if (api.get_available_availability_zone_names(zones) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of availability zones";
            return;
        }
        groups.emplace_back("NONE");
        std::vector<std::string> network_ids = kestrel::openstack::get_vector_ids(networks);
        network_ids.emplace_back("ORIGINAL");
        const std::vector<std::string> flavor_ids = kestrel::openstack::get_vector_ids(flavors);

        using kestrel::join_param;
        // The client reads the table line by line; one write keeps it whole.
        std::ostringstream table;
        table << "dd_block_size: unsigned ::Block size for dd operations, Megabytes:\n"
              << "keep_original_vm_name: bool :false:Set this flag when necessary to obtain server with original "
                 "name after the restore:\n"
              << "network_uuid: UUID :" << join_param(network_ids)
              << ":UUID of network to use for the new server. Set it to ORIGINAL for restore with stored network:\n"
              << "fixed_ip: IPv4 ::Fixed IP address to use for the new server:\n"
              << "image_uuid: UUID :" << join_param(images)
              << ":Operation system image UUID to use for the new server:\n"
              << "new_name: string ::Specifies the name that will be used for VM at restore:\n"
              << "remove_volumes_at_restore_failure: bool :false:Set this flag when necessary to remove created "
                 "volumes if an error occurred when creating a VM from backup:\n"
              << "server_group_id: UUID :" << join_param(groups)
              << ":UUID of server group to use for the new server. Set it to NONE for restore without server "
                 "group:\n"
              << "flavor_id: UUID :" << join_param(flavor_ids) << ":UUID of flavor to use for the new server:\n"
              << "volume_type_id: UUID :" << join_param(volume_types)
              << ":UUID of volume type to use for the new server's volumes:\n"
              << "server_availability_zone_name: string :" << join_param(zones)
              << ":Name of available availabilty zone:\n";
        std::cout << table.str() << std::flush;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
}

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

        std::string image;
        if (find_special_param("image_uuid", image)) {
            if (!ks_utils_common::is_valid_uuid(image)) {
                KS_LOG_FN(KsLogLvl::Error) << ": invalid value of image_uuid parameter provided: "
                                           << as_quoted_single(image);
                return false;
            }
            std::vector<std::string> images;
            if (api.get_image_ids(images) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available images";
                return false;
            }
            if (!contains(images, image)) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to find image with id: " << as_quoted_single(image)
                                           << " among openstack images";
                return false;
            }
        }

        std::string group;
        if (find_special_param("server_group_id", group) && group != "NONE") {
            if (!ks_utils_common::is_valid_uuid(group)) {
                KS_LOG_FN(KsLogLvl::Error) << ": invalid value of server_group_id parameter provided: "
                                           << as_quoted_single(group);
                return false;
            }
            std::vector<std::string> groups;
            if (api.get_server_group_ids(groups) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available server groups";
                return false;
            }
            if (!contains(groups, group)) {
                std::vector<std::string> labels;
                if (api.get_server_group_ids_labels(labels) != 0) {
                    KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available server groups";
                    return false;
                }
                KS_LOG_FN(KsLogLvl::Error) << ": unable to find server group with id: " << as_quoted_single(group)
                                           << " among openstack server groups: " << join_log(labels);
                return false;
            }
        }

        std::vector<openstack_network> networks;
        if (api.get_network_list(networks) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available networks ";
            return false;
        }
        std::vector<std::string> network_ids;
        std::vector<std::string> network_labels;
        for (const auto& network : networks) {
            network_ids.push_back(network.id);
            network_labels.push_back(network.id + "(" + network.label + ")");
        }

        std::string network;
        const bool network_named = find_special_param("network_uuid", network) && network != "ORIGINAL";
        if (network_named) {
            if (!ks_utils_common::is_valid_uuid(network)) {
                KS_LOG_FN(KsLogLvl::Error) << ": invalid value of network_uuid parameter provided: "
                                           << as_quoted_single(network);
                return false;
            }
            if (networks.empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": no networks are available on current openstack instance";
                return false;
            }
            if (!contains(network_ids, network)) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to find the specified network " << as_quoted_single(network)
                                           << " among available networks: " << join_log(network_labels);
                return false;
            }
        } else if (networks.size() > 1) {
            const std::filesystem::path file = std::filesystem::path(reference_snapshot_directory_path()) / "net_uuids";
            if (!std::filesystem::exists(file)) {
                KS_LOG_FN(KsLogLvl::Error) << ": a network wasn't specified in restore parameters but there are "
                                           << networks.size() << " networks aiavalable: " << join_log(network_labels);
                return false;
            }
            std::ifstream input(file);
            if (!input.is_open()) {
                const int error = errno;
                KS_LOG_FN(KsLogLvl::Error) << ": unable to open file: " << as_quoted_single("net_uuids")
                                           << ". Error: " << std::generic_category().message(error);
                return false;
            }
            std::vector<std::string> lines;
            for (std::string line; std::getline(input, line);) lines.push_back(line);
            if (lines.empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": a network wasn't specified in restore parameters, also no backuped "
                                              "networks.  Networks aiavalable: "
                                           << join_log(network_labels);
                return false;
            }
            restore_networks.clear();
            for (const auto& id : network_ids)
                for (const auto& line : lines)
                    if (id == line) restore_networks.push_back(line);
            if (restore_networks.empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": a network wasn't specified in restore parameters, also no original "
                                              "server network(s) found in platform";
                return false;
            }
            if (restore_networks.size() != lines.size()) {
                KS_LOG(KsLogLvl::Warning) << "VM backuped with " << lines.size() << " original network(s),"
                                          << " but now available only " << restore_networks.size() << " neworks."
                                          << " VM will be restored with available networks: "
                                          << join_log(restore_networks);
            }
        }

        std::string fixed_ip;
        if (find_special_param("fixed_ip", fixed_ip)) {
            if (!network_named) {
                KS_LOG_FN(KsLogLvl::Error) << ": value for restore option " << as_quoted_single("fixed_ip")
                                           << " is set, however option " << as_quoted_single("network_uuid")
                                           << " is not set";
                return false;
            }
            if (!ks_utils_common::is_ip_address(fixed_ip)) {
                KS_LOG_FN(KsLogLvl::Error) << ": Invalid user-specified IP address: " << as_quoted_single(fixed_ip);
                return false;
            }
            std::vector<openstack_vm_info> servers;
            if (api.get_server_list(servers) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of servers";
                return false;
            }
            for (const auto& server : servers) {
                if (!contains(server.addresses, fixed_ip)) continue;
                KS_LOG_FN(KsLogLvl::Error) << ": user-specified IP address " << as_quoted_single(fixed_ip)
                                           << " is already in use by VM: " << as_quoted_single(server.id) << "("
                                           << server.name << ")";
                return false;
            }
        }

        std::string flavor;
        if (find_special_param("flavor_id", flavor)) {
            std::vector<openstack_flavor> flavors;
            if (api.get_flavor_list(flavors) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available flavors";
                return false;
            }
            if (!contains(kestrel::openstack::get_vector_ids(flavors), flavor)) {
                std::vector<std::string> labels;
                if (api.get_flavor_ids_labels(labels) != 0) {
                    KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available flavors";
                    return false;
                }
                KS_LOG_FN(KsLogLvl::Error) << ": unable to find the specified flavor: " << as_quoted_single(flavor)
                                           << " among available flavors: " << join_log(labels);
                return false;
            }
        }

        std::string volume_type;
        if (find_special_param("volume_type_id", volume_type)) {
            if (!ks_utils_common::is_valid_uuid(volume_type)) {
                KS_LOG_FN(KsLogLvl::Error) << ": invalid value of volume_type_id parameter provided: "
                                           << as_quoted_single(volume_type);
                return false;
            }
            std::vector<std::string> types;
            if (api.get_volume_type_ids(types) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available volume types";
                return false;
            }
            if (!contains(types, volume_type)) {
                std::vector<std::string> labels;
                if (api.get_volume_type_ids_labels(labels) != 0) {
                    KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of available volume types";
                    return false;
                }
                KS_LOG_FN(KsLogLvl::Error) << ": unable to find the specified volume type: "
                                           << as_quoted_single(volume_type)
                                           << " among available volume types: " << join_log(labels);
                return false;
            }
        }

        std::string zone;
        if (find_special_param("server_availability_zone_name", zone)) {
            std::vector<std::string> zones;
            if (api.get_available_availability_zone_names(zones) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of availability zones";
                return false;
            }
            if (!contains(zones, zone)) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to find the specified availability zone name: "
                                           << as_quoted_single(zone)
                                           << " among available availability zones: " << join_log(zones);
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

kestrel::openstack::restore_choices KsModuleOpenstack::read_restore_parameters() {
    using namespace kestrel::openstack;
    restore_choices choices;
    std::string value;

    if (find_special_param("dd_block_size", value)) {
        // Negative values wrap around and so count as too large.
        dd_block_size = static_cast<std::uint32_t>(std::stoll(value));
        if (dd_block_size < dd_block_size_min || dd_block_size > dd_block_size_max) {
            KS_LOG(KsLogLvl::Info) << "Selected value '" << dd_block_size << "' for parameter "
                                   << as_quoted_single("dd_block_size") << " is out of range [" << dd_block_size_min
                                   << ", " << dd_block_size_max << "]\nThe default value will be used: "
                                   << dd_block_size_default << " (MB)" << std::endl;
            dd_block_size = dd_block_size_default;
        }
    }
    if (find_special_param("keep_original_vm_name", value))
        choices.keep_name = value == "true" || value == "t" || value == "y";
    if (find_special_param("remove_volumes_at_restore_failure", value))
        remove_volumes_at_restore_failure = kestrel_common::is_client_answer_yes(value);
    if (find_special_param("network_uuid", value) && value != "ORIGINAL") choices.server.network_id = value;
    choices.server.network_ids = restore_networks;
    if (find_special_param("fixed_ip", value)) choices.server.fixed_ip = value;
    if (find_special_param("flavor_id", value)) choices.server.flavor = value;
    if (find_special_param("server_availability_zone_name", value)) choices.server.availability_zone = value;
    if (find_special_param("image_uuid", value)) choices.image_id = value;
    if (find_special_param("volume_type_id", value)) choices.volume_type = value;
    if (find_special_param("new_name", value)) choices.new_name = value;
    if (has_special_param_passed_from_client("server_group_id")) {
        choices.server_group_passed = true;
        value.clear();
        (void)find_special_param("server_group_id", value);
        choices.server.server_group = value;
        choices.server.use_server_group = value != "NONE";
    }
    return choices;
}
