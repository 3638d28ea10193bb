/*
 * Decides which networks a restored server joins, from the cloud's network list, an optional named
 * network and the file of network ids recorded at backup. choose_restore_networks builds parallel
 * id and id(label) lists once, then hands off to one of two helpers. check_named_network only
 * validates the name, while take_recorded_networks rewrites restore_networks from the file.
 * Failures come back as text in `error` with a false result; a partial match of recorded networks
 * is only logged as a warning and still succeeds.
 */
#include "openstack_module/restore_network_choice.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "logging/ks_log.h"
#include "openstack_module/restore_parameter_table.h"
#include "utils/joining.h"
#include "utils/quoting.h"
#include "utils/validation.h"

namespace kestrel::openstack {

namespace {

// Exact, case-sensitive match by linear scan.
bool is_listed(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool check_named_network(const std::vector<openstack_network>& networks, const std::vector<std::string>& ids,
                         const std::vector<std::string>& labels, const std::string& named, std::string& error) {
    // The UUID form is checked before the list, so a malformed value is reported as invalid even
    // when the cloud has no networks.
    if (!ks_utils_common::is_valid_uuid(named)) {
        error = invalid_value_error("network_uuid", named);
        return false;
    }
    if (networks.empty()) {
        error = "no networks are available on current openstack instance";
        return false;
    }
    if (is_listed(ids, named)) return true;
    // The error shows each network as id(label), as built in choose_restore_networks.
    error = "unable to find the specified network " + as_quoted_single(named) +
            " among available networks: " + join_log(labels);
    return false;
}

bool take_recorded_networks(const std::vector<std::string>& ids, const std::vector<std::string>& labels,
                            const std::filesystem::path& recorded, std::vector<std::string>& restore_networks,
                            std::string& error) {
    if (!std::filesystem::exists(recorded)) {
        error = "a network wasn't specified in restore parameters but there are " + std::to_string(ids.size()) +
                " networks aiavalable: " + join_log(labels);
        return false;
    }
    std::ifstream input(recorded);
    if (!input.is_open()) {
        // errno is copied at once, before building strings that could overwrite it.
        const int open_error = errno;
        error = "unable to open file: " + as_quoted_single("net_uuids") +
                ". Error: " + std::generic_category().message(open_error);
        return false;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(input, line);) lines.push_back(line);
    if (lines.empty()) {
        error = "a network wasn't specified in restore parameters, also no backuped networks.  Networks aiavalable: " +
                join_log(labels);
        return false;
    }
    // Cleared only here, so every earlier failure leaves restore_networks as it came in.
    restore_networks.clear();
    // The cloud's ids are the outer loop, so the result follows the cloud's order, and a line
    // repeated in the file is added once per repeat. Example: file lines B, A, Z with cloud
    // networks A, B give A, B, and a warning for 3 recorded but 2 available.
    for (const auto& id : ids)
        for (const auto& line : lines)
            if (id == line) restore_networks.push_back(line);
    if (restore_networks.empty()) {
        error = "a network wasn't specified in restore parameters, also no original server network(s) found in "
                "platform";
        return false;
    }
    if (restore_networks.size() != lines.size()) {
        KS_LOG(KsLogLvl::Warning) << "VM backuped with " << lines.size() << " original network(s),"
                                  << " but now available only " << restore_networks.size() << " neworks."
                                  << " VM will be restored with available networks: " << join_log(restore_networks);
    }
    return true;
}

}  // namespace

bool choose_restore_networks(const std::vector<openstack_network>& networks, const std::string& named,
                             const std::filesystem::path& recorded, std::vector<std::string>& restore_networks,
                             std::string& error) {
    std::vector<std::string> ids;
    std::vector<std::string> labels;
    for (const auto& network : networks) {
        ids.push_back(network.id);
        labels.push_back(network.id + "(" + network.label + ")");
    }
    // A named network is only validated here; restore_networks is never changed on this path.
    if (!named.empty()) return check_named_network(networks, ids, labels, named, error);
    if (networks.size() > 1) return take_recorded_networks(ids, labels, recorded, restore_networks, error);
    // With zero or one cloud network and no name, nothing is chosen and restore_networks keeps
    // what it held.
    return true;
}

}  // namespace kestrel::openstack
