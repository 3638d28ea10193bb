// Answers of the compute service about single servers. The input is the
// operation's name on the first line, then the answers (fuzz_support.h).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

using kestrel::fuzz::ScriptedApi;

// Runs one compute operation picked by the exact text of the first line. Any other name runs
// nothing and still returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    // Input without a newline has no name line and is skipped.
    const auto input = kestrel::fuzz::named_input(data, size);
    if (!input) return 0;
    const std::string& operation = input->name;
    const conf settings = kestrel::fuzz::cloud_settings();
    // Each request takes the next answer in order; once they are used up, the next request throws
    // "Couldn't connect to server".
    ScriptedApi api(settings, input->rest);
    const std::string id = "9168b536-cd40-4630-b43f-b259807c6e87";

    if (operation == "server") {
        server_conf configuration;
        (void)api.get_server_config(id, configuration, true, true);
    } else if (operation == "group") {
        std::string group;
        (void)api.get_server_group_id(id, group);
    } else if (operation == "group_exists") {
        bool exists = false;
        (void)api.does_server_group_exist("5bbcc3c4-1da2-4437-a48a-66f15b1b13f9", exists);
    } else if (operation == "status") {
        std::string status;
        kestrel::openstack::openstack_server_error error;
        (void)api.get_server_status(id, status, error);
    } else if (operation == "delete") {
        (void)api.delete_server(id);
    } else if (operation == "delete_full") {
        (void)api.delete_server_full(id);
    } else if (operation == "create") {
        server_conf configuration;
        configuration.name = "restored";
        configuration.flavor_id = "1";
        configuration.security_groups = {"default"};
        // create_server gets one metadata value that is valid quoted JSON and one that is not.
        configuration.metadata = {{"role", "\"db\""}, {"broken", "{not json"}};
        openstack_server_parameters parameters;
        parameters.network_ids = {"3cb9bc59-5699-4588-a4b1-b87f96708bc6"};
        // The server group is set and use_server_group is on, so create_server is given a group to
        // use.
        parameters.server_group = "5bbcc3c4-1da2-4437-a48a-66f15b1b13f9";
        parameters.use_server_group = true;
        (void)api.create_server("a26887c6-c47b-4654-abb5-dfadf7d3f803", parameters, configuration);
    }
    return 0;
}
