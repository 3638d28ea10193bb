#pragma once
// One address of a server, as listed under "addresses" of a server.
#include <cstdint>
#include <string>

/// Address of a server on one network. Archived with the VM configuration.
struct vm_address {
    std::string ip_version;   ///< "version", JSON text with its quotes kept
    std::string address;      ///< "addr"
    std::string type;         ///< "OS-EXT-IPS:type"
    std::string mac_address;  ///< "OS-EXT-IPS-MAC:mac_addr"
    std::uint32_t version = 0;  ///< class version of the last save or load
};
