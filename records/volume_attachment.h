#pragma once
// One attachment of a volume, from the volume's "attachments" array.
#include <cstdint>
#include <string>

/// Attachment of a volume to a server. Archived with the volume configuration.
struct volume_attachment {
    std::string attachment_id;
    std::string host_name;
    std::string device;
    std::uint32_t version = 0;  ///< class version of the last save or load
};
