#pragma once
// Settings of the proxy VM ("Kestrel VM") itself rather than of the cloud
// connection: read with the module configuration, process-wide like the
// clean-up's time limit.
#include <cstdint>
#include <string>

namespace kestrel::openstack {

struct ProxySettings {
    /// Disks the proxy VM may have attached at once (the compute service
    /// usually stops at 26 devices); a task that would need more fails
    /// before it makes anything.
    static constexpr std::uint32_t default_max_attachments = 24;
    std::uint32_t max_attachments = default_max_attachments;
    /// The proxy VM's LVM configuration, which the client check reads.
    std::string lvm_config = "/etc/lvm/lvm.conf";
};

/// The settings of the last configuration loaded (the defaults before).
[[nodiscard]] const ProxySettings& proxy_settings();
void set_proxy_settings(const ProxySettings& settings);

}  // namespace kestrel::openstack
