/*
 * Checks the disks a server's flavor adds beside its root disk and volumes, and keeps a note of
 * any the backup leaves out in the VM configuration file. check_flavor_disks runs first and fills
 * `left_out`. record_left_out_disks then appends each description as a "left_out " line after the
 * record. read_left_out_disks later loads the record and scans only the text after it for those
 * lines, so the prefix is the one thing the writer and the reader share.
 */
#include "openstack_module/flavor_disks.h"

#include <fstream>
#include <sstream>

#include "logging/ks_log.h"
#include "records/config_archive.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

/// Begins each line record_left_out_disks appends after the record.
constexpr const char* left_out_prefix = "left_out ";

}  // namespace

bool check_flavor_disks(const std::string& signature, curlAPI& api, const server_conf& server, bool skip_ephemeral,
                        std::vector<std::string>& left_out) {
    openstack_flavor flavor;
    if (api.get_server_flavor(server.id, flavor) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to read the flavor of server " << as_quoted_single(server.id);
        return false;
    }
    // A swap size of 0 means the flavor has no swap. Any other size is only reported and never
    // refuses the backup.
    if (flavor.swap != 0)
        KS_LOG(KsLogLvl::Info) << "The swap disk of " << flavor.swap << " MB of server " << as_quoted_single(server.id)
                               << " is not backed up: the restored server gets a new, empty one" << std::endl;
    // Without an ephemeral disk nothing is left out, and `left_out` is not touched.
    if (flavor.ephemeral == 0) return true;
    // For example, ephemeral 20 on a flavor named m1 gives "ephemeral disk of 20 GB (flavor "
    // followed by the quoted name and ")". That text goes into the log messages and into
    // `left_out`.
    const std::string disk = "ephemeral disk of " + std::to_string(flavor.ephemeral) + " GB (flavor " +
                             as_quoted_single(flavor.name) + ")";
    if (!skip_ephemeral) {
        KS_LOG(KsLogLvl::Error) << signature << ": server " << as_quoted_single(server.id) << " has an " << disk
                                << ", which neither volume snapshots nor an image of the server capture: refusing "
                                   "the backup (skip_ephemeral_disks yes backs it up without that disk)";
        return false;
    }
    KS_LOG(KsLogLvl::Warning) << "The backup of server " << as_quoted_single(server.id) << " leaves out its " << disk
                              << ": a restore gives the server a new, empty one" << std::endl;
    left_out.push_back(disk);
    return true;
}

bool record_left_out_disks(const std::string& signature, const std::string& path,
                           const std::vector<std::string>& left_out) {
    if (left_out.empty()) return true;
    // The file is opened for appending, so the record already written stays as it is.
    std::ofstream file(path, std::ios::binary | std::ios::app);
    // Each description starts with a newline, so it begins a line of its own even when the record
    // does not end with one.
    for (const auto& disk : left_out) file << '\n' << left_out_prefix << disk;
    file.flush();
    // The stream's state after the flush reports a file that could not be opened as well as a
    // failed write.
    if (file) return true;
    KS_LOG(KsLogLvl::Error) << signature << ": unable to record the disks the backup leaves out in " << path;
    return false;
}

std::vector<std::string> read_left_out_disks(const std::string& path) {
    std::vector<std::string> found;
    try {
        // Only what follows the record: its own strings (metadata) are the user's text.
        server_conf record;
        std::string rest;
        // A record that cannot be loaded yields no descriptions.
        if (!kestrel::load_config_file(path, record, rest)) return found;
        std::istringstream lines(rest);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(left_out_prefix)) found.push_back(line.substr(std::string(left_out_prefix).size()));
    } catch (const std::exception&) {
        // The record itself is read, and its faults reported, by fill_server_config.
    }
    return found;
}

}  // namespace kestrel::openstack
