/*
 * Runs lsblk --json and reduces its output to the names of the devices whose type is "disk".
 * get_block_devices_list runs the command and hands the text to parse_block_devices_list, whose
 * signature argument prefixes every message it logs. Both return 0 on success, 6 when the command
 * fails, the JSON has the wrong shape or memory runs out, and 2 for other parse errors and
 * exceptions.
 */
#include "blockdev/block_device_list.h"

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include <new>
#include <stdexcept>

#include "logging/ks_log.h"
#include "utils/process.h"

namespace kestrel::openstack {

int get_block_devices_list(std::vector<std::string>& list) {
    try {
        const std::string command = std::string("lsblk") + " --json";
        std::string output;
        if (ks_utils_common::execute_command(command, output) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": This command produced an error: " << command
                                       << "\n: command output: " << output;
            return 6;
        }
        // Passing this function's own name makes the parser's messages read as coming from
        // get_block_devices_list.
        return parse_block_devices_list(output, list, __PRETTY_FUNCTION__);
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
        return 2;
    }
}

int parse_block_devices_list(const std::string& output, std::vector<std::string>& list,
                             const std::string& signature) {
    try {
        const boost::json::value answer = boost::json::parse(output);
        if (!answer.is_object()) {
            KS_LOG(KsLogLvl::Error) << signature << ": json value is not block devices object";
            return 6;
        }
        const boost::json::object& members = answer.get_object();
        if (members.empty()) {
            KS_LOG(KsLogLvl::Error) << signature << ": block devices object is empty";
            return 6;
        }
        std::vector<std::string> disks;
        for (const auto& member : members) {
            // Only the "blockdevices" member is read; an object without it gives an empty list and
            // 0. Only top-level array elements are examined, nested members of a device are not
            // traversed.
            if (member.key() != "blockdevices") continue;
            if (!member.value().is_array()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of block devices";
                return 6;
            }
            for (const boost::json::value& element : member.value().get_array()) {
                if (!element.is_object()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json value is not block device object";
                    return 6;
                }
                const boost::json::object& device = element.get_object();
                if (device.empty()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json object is empty. " << "Expected block device info";
                    return 6;
                }
                // A missing "name" or "type" key makes at() throw, which is caught below and
                // returns 2, so one malformed entry fails the whole list.
                const boost::json::string& name = device.at("name").as_string();
                const boost::json::string& type = device.at("type").as_string();
                // For example, an entry with name "vdb" and type "disk" adds "vdb", while one of
                // type "rom" is skipped; the name is copied with its explicit size.
                if (type == "disk") disks.emplace_back(name.c_str(), name.size());
            }
        }
        // The caller's list is replaced only here, so every error path leaves it as it was.
        list = std::move(disks);
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": boost::json: " << e.what();
        return 2;
    } catch (const std::invalid_argument& e) {
        // Boost.JSON's as_string() on a value of another kind.
        KS_LOG(KsLogLvl::Error) << signature << ": boost::json: " << e.what();
        return 2;
    } catch (const std::bad_alloc& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": json parsing failed: " << e.what();
        return 6;
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
        return 2;
    }
}

}  // namespace kestrel::openstack
