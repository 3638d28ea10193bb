#pragma once
// API versions discovered at the configured endpoints.
#include <string>

namespace kestrel::openstack {

/// Versions of the identity, compute and block-storage APIs.
struct openstack_api_version {
    std::string identity;
    std::string compute;
    std::string volume;
    std::string network;  ///< not discovered

    friend bool operator==(const openstack_api_version&, const openstack_api_version&) = default;
};

}  // namespace kestrel::openstack
