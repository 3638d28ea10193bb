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

int get_attached_block_device_name(const std::string& serial, const std::string& server_id, std::string& name) {
    int counter = kestrel::PollWait::default_attempts;
    for (;;) {
        // The guest needs a moment after the attachment; never look at once.
        kestrel::PollWait::sleep();
        if (--counter == 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": can't get device name of the disk attached to VM '" << server_id
                                       << "', break by timeout " << kestrel::PollWait::default_attempts;
            return 1;
        }
        std::vector<std::string> devices;
        if (get_block_devices_list(devices) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of block devices on VM '" << server_id << "'";
            continue;
        }
        for (const std::string& device : devices) {
            bool matches = false;
            if (serial_number_matches_disk_name(device, serial, matches) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get serial number of block device '" << device
                                           << "' inside the VM '" << server_id << "'";
                continue;
            }
            if (matches) {
                name = device;
                return 0;
            }
        }
    }
}

int check_block_device(const std::string& path, const std::string& server_name) {
    try {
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
