#pragma once
// Records that carry cloud state while the module runs; never archived.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::openstack {

/// A server as the server list gives it.
struct openstack_vm_info {
    std::string id;
    std::string name;
    std::string status;
    std::vector<std::string> addresses;  ///< every "addr" of the server
};

/// A flavor of the flavor list.
struct openstack_flavor {
    std::string id;
    std::string name;
    std::string description;
    bool disabled = false;
    std::uint32_t ram = 0;
    std::uint32_t disk = 0;
    std::uint32_t vcpus = 0;
    std::uint32_t ephemeral = 0;
    std::uint32_t swap = 0;
    float rxtx_factor = 1.0F;
    bool is_public = true;
    std::vector<std::pair<std::string, std::string>> extra;
};

/// A network of the network list.
struct openstack_network {
    std::string id;
    std::string label;
    std::string cidr;     ///< not filled by any listing
    std::string gateway;  ///< not filled by any listing
};

/// A key pair of the key-pair list.
struct openstack_key_pair {
    std::string name;
    std::string fingerprint;
};

/// A hypervisor of the hypervisor list.
struct openstack_hypervisor_info {
    std::string hypervisor_hostname;
    std::string hypervisor_type;
    std::string host_ip;
};

/// Code and message of an error object, as JSON text.
struct openstack_server_error {
    std::string code;
    std::string message;
};

/// Whether a volume made by this run is still attached to the proxy VM.
struct volume_attachment_status {
    std::string volume_id;
    bool attached = false;
    bool reserved = true;  ///< not read
};

/// Scripts run inside the VM around the snapshots, from the task's specials.
struct openstack_module_conf {
    std::string script_before_snapshot;
    std::string script_after_snapshot;
    std::int32_t execution_script_timeout = 5;  ///< seconds
};

}  // namespace kestrel::openstack
