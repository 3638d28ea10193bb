// Listings of the compute, block storage and network services, paged or not.
// The input is the listing's name on the first line, then the answers
// (fuzz_support.h).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "openstack_api/json_helpers.h"

using kestrel::fuzz::ScriptedApi;

// Runs one listing picked by the exact text of the first line. An unknown name runs nothing and
// returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const auto input = kestrel::fuzz::named_input(data, size);
    if (!input) return 0;
    const std::string& listing = input->name;
    const conf settings = kestrel::fuzz::cloud_settings();
    // Each request the listing makes takes the next answer in order. A listing that makes more
    // requests than the input has answers meets the "Couldn't connect to server" exception on the
    // next one.
    ScriptedApi api(settings, input->rest);
    // One vector collects the results of every listing that returns plain strings.
    std::vector<std::string> texts;

    if (listing == "servers") {
        std::vector<kestrel::openstack::openstack_vm_info> servers;
        (void)api.get_server_list(servers);
        (void)kestrel::openstack::server_name_exists(servers, "web");
    } else if (listing == "flavors") {
        std::vector<kestrel::openstack::openstack_flavor> flavors;
        (void)api.get_flavor_list(flavors);
    } else if (listing == "keypairs") {
        std::vector<kestrel::openstack::openstack_key_pair> pairs;
        (void)api.get_keypair_list(pairs);
    } else if (listing == "hypervisors") {
        server_conf server;
        // The hypervisor answers are read for a server whose hypervisor_hostname is already set.
        server.hypervisor_hostname = "compute-1";
        (void)api.get_hypervisor_info(server);
    } else if (listing == "zones") {
        (void)api.get_available_availability_zone_names(texts);
    } else if (listing == "networks") {
        std::vector<kestrel::openstack::openstack_network> networks;
        (void)api.get_network_list(networks);
    } else if (listing == "network_ids") {
        (void)api.get_network_ids(texts);
    } else if (listing == "server_group_ids") {
        (void)api.get_server_group_ids(texts);
    } else if (listing == "volume_type_ids") {
        (void)api.get_volume_type_ids(texts);
    } else if (listing == "image_ids") {
        (void)api.get_image_ids(texts);
    } else if (listing == "interfaces") {
        (void)api.get_server_iface_net_ids("9168b536-cd40-4630-b43f-b259807c6e87", texts);
    } else if (listing == "flavor_labels") {
        (void)api.get_flavor_ids_labels(texts);
    } else if (listing == "volume_type_labels") {
        (void)api.get_volume_type_ids_labels(texts);
    } else if (listing == "server_group_labels") {
        (void)api.get_server_group_ids_labels(texts);
    }
    return 0;
}
