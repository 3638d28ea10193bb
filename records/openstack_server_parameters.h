#pragma once
// How a restored server is to be created.
#include <string>
#include <vector>

/// Choices of the deployment for the new server; empty means "as recorded".
struct openstack_server_parameters {
    std::string network_id;                ///< single interface on this network when set
    std::vector<std::string> network_ids;  ///< one interface each when network_id is empty
    std::string fixed_ip;                  ///< fixed address for network_id
    std::string server_group;
    bool use_server_group = false;
    std::string flavor;
    std::string availability_zone;
    /// Boots from this image (its root disk restored as an image) instead of
    /// a boot volume; `data_volume_ids` are then attached at creation.
    std::string image_ref;
    std::vector<std::string> data_volume_ids;
    /// The server takes the recorded name exactly, although other servers
    /// carry it (an in-place restore); otherwise a taken name gets a suffix.
    bool keep_name = false;
};
