/*
 * Finds the device-mapper and MD devices stacked on a disk by reading the holders directories
 * under a sysfs-style block directory, and removes them from the top down before the disk is
 * detached. holders_of gathers the holders of the disk and of its partitions. remove_holder first
 * recurses into each holder's own holders, then runs dmsetup or mdadm through run_removal under
 * removal_bounds. remove_disk_holders is the entry point. release_volume_disk and
 * release_volume_disks map volumes to disks with find_disks_of_volume and ignore the result, so
 * failures there are only logged.
 */
#include "openstack_module/device_holders.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "blockdev/attached_device.h"
#include "logging/ks_log.h"
#include "utils/process.h"
#include "utils/quoting.h"
#include "utils/shell_word.h"

namespace fs = std::filesystem;

namespace kestrel::openstack {

namespace {

// A device-mapper table or an array stops at once or not at all.
constexpr ks_utils_common::ChildBounds removal_bounds{std::chrono::seconds(30), 16U << 10};

// Names in `dir` (a holders directory), sorted; none when it is missing.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing directory sets ec in the constructor, so the loop never runs. An error while
    // advancing ends it with the names read so far. Sorting gives callers a fixed order.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The holders of `device` and of its partitions (sys_block/vdb/vdb1/holders).
std::vector<std::string> holders_of(const fs::path& sys_block, const std::string& device) {
    std::vector<std::string> holders = entries_of(sys_block / device / "holders");
    for (const auto& entry : entries_of(sys_block / device)) {
        // Partitions are entries of the device's own directory whose names start with the device
        // name: in sys_block/vdb, "vdb1" passes, while "holders" and "queue" are skipped.
        if (!entry.starts_with(device) || entry == device) continue;
        for (auto& holder : entries_of(sys_block / device / entry / "holders")) holders.push_back(std::move(holder));
    }
    std::sort(holders.begin(), holders.end());
    // A holder built over two partitions (vdb1 and vdb2) is listed twice. The sort is required for
    // unique to drop the copy.
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    return holders;
}

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

// The name of a kernel device as it appears in /sys/block: letters, digits, '-'.
bool plain_device_name(const std::string& name) {
    // Only names like "dm-3" or "md127" pass. Any '/', '.' or capital letter fails, so the name
    // can be joined to "/dev/" and the sys path as it stands.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool run_removal(const std::string& command, const std::string& what, const std::string& disk) {
    std::string output;
    // Each command gets a 30 second deadline and output bounded at 16U << 10 = 16384 bytes. Any
    // nonzero status counts as failure, and its captured output is logged.
    const int status = ks_utils_common::execute_command(command, output, removal_bounds);
    if (status == 0) {
        KS_LOG(KsLogLvl::Info) << "Removed " << what << " that held disk " << as_quoted_single(disk) << std::endl;
        return true;
    }
    KS_LOG(KsLogLvl::Warning) << "Unable to remove " << what << " that holds disk " << as_quoted_single(disk)
                              << " (exit code " << status << "): " << output;
    return false;
}

// Removes `holder` after its own holders; `disk` is the module's disk it sits on.
bool remove_holder(const fs::path& sys_block, const std::string& holder, const std::string& disk, int depth) {
    // depth starts at 0 in remove_disk_holders, so at most nine levels (0 to 8) are walked. This
    // also stops a loop in the holder graph.
    if (!plain_device_name(holder) || depth > 8) {
        KS_LOG(KsLogLvl::Warning) << "Holder " << as_quoted_single(holder) << " of disk " << as_quoted_single(disk)
                                  << " left alone: not a device name this module removes";
        return false;
    }
    std::error_code ec;
    // A holder that is already gone, for example removed during an earlier sibling's recursion,
    // counts as removed.
    if (!fs::exists(sys_block / holder, ec)) return true;  // gone with another holder
    bool clear = true;
    for (const auto& upper : holders_of(sys_block, holder))
        clear = remove_holder(sys_block, upper, disk, depth + 1) && clear;
    // A holder that still has holders of its own is left in place, because removing it would need
    // them gone first.
    if (!clear) return false;
    if (holder.starts_with("dm-")) {
        // dmsetup removes a mapping by its name, read from dm/name. The kernel name dm-N appears
        // only in the log.
        const std::string name = first_line(sys_block / holder / "dm" / "name");
        if (name.empty()) {
            KS_LOG(KsLogLvl::Warning) << "Device-mapper device " << as_quoted_single(holder) << " on disk "
                                      << as_quoted_single(disk) << " has no name: left alone";
            return false;
        }
        return run_removal("dmsetup remove -- " + as_shell_word(name),
                           "device-mapper device " + as_quoted_single(name) + " (" + holder + ")", disk);
    }
    // Checked after "dm-", so md arrays such as md127 are stopped as /dev/md127.
    if (holder.starts_with("md")) {
        return run_removal("mdadm --stop " + as_shell_word("/dev/" + holder), "MD array " + as_quoted_single(holder),
                           disk);
    }
    KS_LOG(KsLogLvl::Warning) << "Holder " << as_quoted_single(holder) << " of disk " << as_quoted_single(disk)
                              << " is neither a device-mapper device nor an MD array: left alone";
    return false;
}

}  // namespace

// Any std::exception from the walk or the logging is caught, logged and reported as false.
bool remove_disk_holders(const std::string& disk, const std::string& sys_block) {
    try {
        bool clear = true;
        for (const auto& holder : holders_of(sys_block, disk))
            clear = remove_holder(sys_block, holder, disk, 0) && clear;
        return clear;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
        return false;
    }
}

void release_volume_disk(const std::string& server_id, const std::string& volume_id) {
    std::vector<std::string> disks;
    // When no disk is found for the volume, nothing is done. A failed holder removal is only
    // logged.
    if (find_disks_of_volume(volume_id, server_id, disks) != 0) return;
    for (const auto& disk : disks) (void)remove_disk_holders(disk);
}

// Entries not attached are skipped, since they have no disk on the VM.
void release_volume_disks(const std::vector<volume_attachment_status>& volumes, const std::string& kestrel_vm_id) {
    for (const auto& entry : volumes)
        if (entry.attached) release_volume_disk(kestrel_vm_id, entry.volume_id);
}

}  // namespace kestrel::openstack
