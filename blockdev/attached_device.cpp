/*
 * Locates the proxy VM's disk for a volume by matching serial numbers against the disks lsblk
 * reports, and checks an attached path. find_disks_of_volume is the shared search:
 * check_no_disk_of_volume runs it once before the attachment to rule out a disk already carrying
 * the serial, and get_attached_block_device_name repeats it under PollWait until exactly one disk
 * matches. check_block_device then tests the resulting device path.
 */
#include "blockdev/attached_device.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <vector>

#include "blockdev/block_device_list.h"
#include "blockdev/device_serial.h"
#include "logging/ks_log.h"
#include "utils/poll_wait.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

// Joins the names, each quoted by as_quoted_single, with ", " between them; an empty list gives an
// empty string and a single name gets no separator.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + kestrel::as_quoted_single(name);
    return text;
}

}  // namespace

int find_disks_of_volume(const std::string& volume_id, const std::string& server_id,
                         std::vector<std::string>& names) {
    std::vector<std::string> devices;
    if (get_block_devices_list(devices) != 0) {
        KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of block devices on VM '" << server_id << "'";
        return 1;
    }
    std::vector<std::string> found;
    for (const std::string& device : devices) {
        bool matches = false;
        if (serial_number_matches_disk_name(device, volume_id, matches) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get serial number of block device '" << device
                                       << "' inside the VM '" << server_id << "'";
            // One unreadable disk does not stop the search; it is only left out, so the function
            // still returns 0 with the disks that could be read.
            continue;
        }
        if (matches) found.push_back(device);
    }
    names = std::move(found);
    return 0;
}

int check_no_disk_of_volume(const std::string& volume_id, const std::string& server_id) {
    std::vector<std::string> disks;
    if (find_disks_of_volume(volume_id, server_id, disks) != 0) return 1;
    if (disks.empty()) return 0;
    KS_LOG_FN(KsLogLvl::Error) << ": disk " << quoted_list(disks) << " of VM '" << server_id
                               << "' carries the serial of volume " << kestrel::as_quoted_single(volume_id)
                               << " before its attachment: its own disk could not be told apart";
    return 1;
}

int get_attached_block_device_name(const std::string& volume_id, const std::string& server_id, std::string& name) {
    // __PRETTY_FUNCTION__ read inside the lambda would name the lambda's call operator, so the
    // enclosing function's name is captured here for the messages logged from within it.
    const char* const signature = __PRETTY_FUNCTION__;
    using kestrel::PollWait;
    // The guest needs a moment after the attachment; never look at once.
    const auto outcome = PollWait::until_one([&] {
        std::vector<std::string> disks;
        // A failed search and an empty result both count as pending, so either is retried until
        // the poll limit instead of failing at once.
        if (find_disks_of_volume(volume_id, server_id, disks) != 0 || disks.empty()) return PollWait::Progress::pending;
        if (disks.size() > 1) {
            // Writing to either could destroy the other's data.
            KS_LOG(KsLogLvl::Error) << signature << ": disks " << quoted_list(disks) << " of VM '" << server_id
                                    << "' all carry the serial of volume " << kestrel::as_quoted_single(volume_id)
                                    << ": refusing to choose one";
            return PollWait::Progress::failed;
        }
        // name is written only on this path; a refusal or a time-out leaves the caller's string
        // unchanged.
        name = disks.front();
        return PollWait::Progress::done;
    });
    // Only the time-out is logged here; the several-disks refusal was already logged inside the
    // lambda.
    if (outcome == PollWait::Outcome::timed_out)
        KS_LOG(KsLogLvl::Error) << signature << ": can't get device name of the disk attached to VM '" << server_id
                                << "', break by timeout " << PollWait::attempt_limit();
    return outcome == PollWait::Outcome::done ? 0 : 1;
}

int check_block_device(const std::string& path, const std::string& server_name) {
    try {
        // exists follows symbolic links and lstat does not: a dangling link fails here, while a
        // link to a real block device passes here but is rejected at the S_ISBLK test below.
        if (!boost::filesystem::exists(path)) {
            KS_LOG_FN(KsLogLvl::Error) << ": attached device " << kestrel::as_quoted_single(path)
                                       << " does not exist in server " << kestrel::as_quoted_single(server_name);
            return 2;
        }
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": lsstat failed";
            return 2;
        }
        if (S_ISBLK(status.st_mode)) return 0;
        KS_LOG_FN(KsLogLvl::Error) << ": volume was attached to server: " << kestrel::as_quoted_single(server_name)
                                   << " as device " << kestrel::as_quoted_single(path)
                                   << " but it is not a block device";
        return 2;
    } catch (const boost::filesystem::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::filesystem:" << e.what();
        return 2;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
        return 2;
    }
}

}  // namespace kestrel::openstack
