#pragma once
// The captured configuration of one server (VM), written to "vm.config" at
// backup and read back at restore.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "records/vm_address.h"

/// Configuration of a server; strings hold the text of the service's members.
struct server_conf {
    std::string id;
    std::string name;
    std::string status;
    std::string tenant_id;
    std::string user_id;
    /// Key and value; the value keeps its JSON notation (a string keeps its quotes).
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string host_id;
    std::string image_id;
    std::string flavor_id;
    std::string network_name;  ///< key of the last "addresses" entry
    std::vector<vm_address> addresses;
    std::string access_ipv4;
    std::string access_ipv6;
    std::string disk_config;
    std::string availability_zone;
    std::string config_drive;
    std::string key_name;
    std::string key_fingerprint;  ///< of the key pair named key_name
    std::vector<std::string> security_groups;
    std::string host;
    std::string instance_name;
    std::string hypervisor_hostname;
    std::string hypervisor_type;
    std::string hypervisor_ip;
    std::vector<std::string> attached_volumes;  ///< volume ids
    std::string server_group_id;
    /// How the backup took the disks: "quiesced, one moment", "one moment",
    /// "per volume"; empty in records of older backups.
    std::string disks_taken;
    std::uint32_t version = 0;  ///< class version of the last save or load
};
