/*
 * Member templates of curlAPI_base that work on any record type with the needed fields.
 * get_hypervisor_info fetches the full hypervisor list with the non-template overload, then copies
 * type and address from entries whose hostname matches the record. create_snapshot passes the
 * record's id and name to the string overload.
 */
#pragma once
// Member templates of curlAPI_base; included by curl_api_base.h.
#include <exception>
#include <string>
#include <vector>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"

namespace kestrel::openstack {

template <typename T>
int curlAPI_base::get_hypervisor_info(T& record) noexcept {
    try {
        std::vector<openstack_hypervisor_info> hypervisors;
        if (get_hypervisor_info(hypervisors) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get list of hypervisors";
            return 6;
        }
        for (const auto& hypervisor : hypervisors) {
            // Every matching entry is applied, so with duplicate hostnames the last one wins. With
            // no match the record's fields stay as they were, and the result is still 0 and still
            // logged.
            if (hypervisor.hypervisor_hostname != record.hypervisor_hostname) continue;
            record.hypervisor_type = hypervisor.hypervisor_type;
            record.hypervisor_ip = hypervisor.host_ip;
        }
        KS_LOG(KsLogLvl::Info) << "Server: " << record.name << ", ID: " << record.id
                               << " is running on hypervisor: " << record.hypervisor_hostname
                               << " as instance: " << record.instance_name;
        KS_LOG(KsLogLvl::Info) << "Hypervisor IP address: " << record.hypervisor_ip;
        KS_LOG(KsLogLvl::Info) << "Hypervisor type: " << record.hypervisor_type;
        return 0;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    // Reached only when an exception, for example from a string copy or the logging, was caught.
    return 6;
}

template <typename T>
int curlAPI_base::create_snapshot(const std::string& description, const T& source,
                                  std::string& snapshot_id) noexcept {
    return create_snapshot(description, source.id, source.name, snapshot_id);
}

}  // namespace kestrel::openstack
