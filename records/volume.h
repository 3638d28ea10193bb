#pragma once
// The captured state of one block-storage volume, written to "<id>.conf" at
// backup and read back at restore.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "records/volume_attachment.h"
#include "records/volume_image_metadata.h"

/// State of a volume; strings hold the text of the service's members.
struct volume {
    std::string id;
    std::string status;
    std::string size;  ///< gigabytes as digits
    std::string availability_zone;
    std::string name;
    std::string description;
    std::string volume_type;
    std::string snapshot_id;  ///< at backup: the snapshot this run took of the volume
    std::string source_volid;
    /// Key and value; the value as text without JSON quotes.
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string user_id;
    std::string bootable;  ///< "true" or "false"
    std::string encrypted;
    std::string replication_status;
    std::string consistencygroup_id;
    std::string multiattach;
    std::vector<volume_attachment> attachments;
    std::string tenant_id;
    volume_image_metadata image_metadata;
    std::string proxy_device;  ///< device name (such as vdb) of the copy on the proxy VM
    std::uint32_t version = 0;  ///< class version of the last save or load
};
