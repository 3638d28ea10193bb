#include "blockdev/device_serial.h"

#include <sstream>

#include "logging/ks_log.h"
#include "utils/process.h"
#include "utils/quoting.h"
#include "utils/shell_word.h"

namespace kestrel::openstack {

namespace {

constexpr std::size_t serial_length = 20;

// A name or id that udevadm could not take as one literal, or that would
// name no disk: empty, or holding a newline or a NUL.
bool is_single_value(const std::string& text) {
    return !text.empty() && text.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}

}  // namespace

std::string get_serial_from_uuid(const std::string& volume_id) {
    return volume_id.substr(0, serial_length);
}

bool properties_name_volume(const std::string& properties, const std::string& volume_id) {
    if (volume_id.empty()) return false;
    const std::string blk = "E: ID_SERIAL=" + get_serial_from_uuid(volume_id);
    const std::string scsi = "E: ID_SERIAL_SHORT=" + volume_id;
    std::istringstream lines(properties);
    for (std::string line; std::getline(lines, line);)
        if (line == blk || line == scsi) return true;
    return false;
}

int serial_number_matches_disk_name(const std::string& name, const std::string& volume_id, bool& matches) {
    if (!is_single_value(name) || !is_single_value(volume_id)) {
        KS_LOG_FN(KsLogLvl::Error) << ": no disk can carry the serial of volume "
                                   << kestrel::as_quoted_single(volume_id) << " under the name "
                                   << kestrel::as_quoted_single(name);
        return 1;
    }
    // The name comes from lsblk: one literal word.
    const std::string command = "udevadm info --name=" + kestrel::as_shell_word(name);
    std::string output;
    if (ks_utils_common::execute_command(command, output) != 0) {
        KS_LOG_FN(KsLogLvl::Error) << ": This command produced an error: " << command
                                   << "\n: command output: " << output;
        return 1;
    }
    matches = properties_name_volume(output, volume_id);
    return 0;
}

}  // namespace kestrel::openstack
