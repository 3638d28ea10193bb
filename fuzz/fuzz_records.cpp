// The readers of the services' JSON objects, without a client: the reader's
// name on the first line, then the object it reads (a "volume" or "server"
// object, one element of a list).
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "fuzz/fuzz_support.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/record_readers.h"

namespace openstack = kestrel::openstack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const auto input = kestrel::fuzz::named_input(data, size);
    if (!input) return 0;
    boost::json::value document;
    if (openstack::parse_result_string(std::string(input->rest), document) != 0) return 0;
    const auto& object = document.get_object();
    const char* signature = "int fuzz()";
    try {
        if (input->name == "volume") {
            volume record;
            (void)openstack::read_volume(object, record, signature);
        } else if (input->name == "server") {
            server_conf configuration;
            if (openstack::read_server(object, "9168b536-cd40-4630-b43f-b259807c6e87", configuration, signature) == 0 &&
                openstack::names_key_pair(object)) {
                const std::vector<openstack::openstack_key_pair> pairs{{"default", "aa:bb"}};
                (void)openstack::find_fingerprint(pairs, configuration.key_name, configuration.key_fingerprint);
            }
        } else if (input->name == "vm_info") {
            openstack::openstack_vm_info server;
            (void)openstack::read_vm_info(object, server, signature);
        } else if (input->name == "flavor") {
            (void)openstack::read_flavor(object);
        } else if (input->name == "key_pair") {
            openstack::openstack_key_pair pair;
            (void)openstack::read_key_pair(object, pair, signature);
        } else if (input->name == "hypervisor") {
            (void)openstack::read_hypervisor(object);
        } else if (input->name == "network") {
            openstack::openstack_network network;
            (void)openstack::read_network(object, network, signature);
        }
    } catch (const std::exception&) {
        // A member of another kind: the operation's catch tail reports it.
    }
    return 0;
}
