#include "blockdev/device_serial.h"

#include "logging/ks_log.h"
#include "utils/process.h"
#include "utils/quoting.h"
#include "utils/shell_word.h"

namespace kestrel::openstack {

namespace {

constexpr std::size_t serial_length = 20;

// A serial or name that grep -F or udevadm could not take as one literal:
// an empty pattern matches every disk, a newline splits it into several.
bool is_single_value(const std::string& text) {
    return !text.empty() && text.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}

}  // namespace

std::string get_serial_from_uuid(const std::string& volume_id) {
    return volume_id.substr(0, serial_length);
}

int serial_number_matches_disk_name(const std::string& name, const std::string& serial, bool& matches) {
    if (!is_single_value(name) || !is_single_value(serial)) {
        KS_LOG_FN(KsLogLvl::Error) << ": no disk can carry serial number " << kestrel::as_quoted_single(serial)
                                   << " under the name " << kestrel::as_quoted_single(name);
        return 1;
    }
    // Both values come from outside (lsblk, the cloud): each is one literal
    // word, and grep takes the serial as a fixed string, not a pattern.
    const std::string command = "udevadm info --name=" + kestrel::as_shell_word(name) + " | grep -F -e " +
                                kestrel::as_shell_word(serial);
    std::string output;
    const int status = ks_utils_common::execute_command(command, output);
    if (status != 0 && !output.empty()) {
        KS_LOG_FN(KsLogLvl::Error) << ": This command produced an error: " << command
                                   << "\n: command output: " << output;
        return 1;
    }
    // grep finding nothing exits 1 with no output: the disk does not carry it.
    matches = !output.empty();
    return 0;
}

}  // namespace kestrel::openstack
