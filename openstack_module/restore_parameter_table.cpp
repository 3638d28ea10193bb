/*
 * Holds the static table of restore parameters and the table of choice-list sources, with the
 * small readers and fetch adapters their rows point to. Each parameter row names a reader, a free
 * function that stores a string value through a restore_reading; pointer-to-member templates let
 * one function body serve every plain string field. Each source row names fetches that adapt a
 * curlAPI list method to the common restore_list_fetch signature, so a caller can fetch any choice
 * list without knowing its record type. Both tables are exposed as spans, and
 * restore_choice_source_of looks a source up by its list.
 */
#include "openstack_module/restore_parameter_table.h"

#include <array>
#include <stdexcept>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/json_helpers.h"
#include "utils/answers.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

// Example: "-1" parses to -1 and becomes 4294967295 as uint32, "0" is below the minimum and "250"
// above the maximum; each is logged and replaced by 5. A value std::stoll cannot parse throws out
// of this reader.
void read_dd_block_size(const restore_parameter& parameter, const std::string& value, restore_reading& into) {
    // Negative values wrap around and so count as too large.
    std::uint32_t& size = into.dd_block_size;
    size = static_cast<std::uint32_t>(std::stoll(value));
    if (size >= dd_block_size_min && size <= dd_block_size_max) return;
    KS_LOG(KsLogLvl::Info) << "Selected value '" << size << "' for parameter " << as_quoted_single(parameter.name)
                           << " is out of range [" << dd_block_size_min << ", " << dd_block_size_max
                           << "]\nThe default value will be used: " << dd_block_size_default << " (MB)" << std::endl;
    size = dd_block_size_default;
}

void read_keep_name(const restore_parameter&, const std::string& value, restore_reading& into) {
    // Only the exact lowercase words true, t and y set keep_name; anything else, including True or
    // yes, clears it.
    into.choices.keep_name = value == "true" || value == "t" || value == "y";
}

void read_remove_volumes(const restore_parameter&, const std::string& value, restore_reading& into) {
    into.remove_volumes_at_restore_failure = kestrel_common::is_client_answer_yes(value);
}

void read_network(const restore_parameter& parameter, const std::string& value, restore_reading& into) {
    // The none word (ORIGINAL in the table) leaves network_id unchanged.
    if (value != parameter.none_word) into.choices.server.network_id = value;
}

void read_server_group(const restore_parameter& parameter, const std::string& value, restore_reading& into) {
    // Passed at all, even empty, overrides the group the server had.
    into.choices.server_group_passed = true;
    into.choices.server.server_group = value;
    // use_server_group is false only for the exact none word NONE, and that word is still stored
    // in server_group.
    into.choices.server.use_server_group = value != parameter.none_word;
}

void read_root_disk_as(const restore_parameter&, const std::string& value, restore_reading& into) {
    // Only "volume" selects a volume; "image" and any other value select the image form.
    into.choices.root_disk_as_volume = value == "volume";
}

// The forms a backed-up root disk can be restored in; the first is the default.
int root_disk_forms(curlAPI&, std::vector<std::string>& out) {
    // A fixed list that makes no request, so it never fails.
    out = {"image", "volume"};
    return 0;
}

// One instantiation per string field of restore_choices, so each row can name a reader without a
// separate function.
template <std::string restore_choices::*field>
void read_into(const restore_parameter&, const std::string& value, restore_reading& into) {
    into.choices.*field = value;
}

template <std::string openstack_server_parameters::*field>
void read_into_server(const restore_parameter&, const std::string& value, restore_reading& into) {
    into.choices.server.*field = value;
}

// Adapts a curlAPI list method that fills strings to the restore_list_fetch signature, passing its
// return code through.
template <int (curlAPI_base::*list)(std::vector<std::string>&) noexcept>
int strings(curlAPI& api, std::vector<std::string>& out) {
    return (api.*list)(out);
}

// The ids of a list of records.
template <class Record, int (curlAPI_base::*list)(std::vector<Record>&) noexcept>
int record_ids(curlAPI& api, std::vector<std::string>& out) {
    // The ids are taken even when the fetch fails; the code is returned for the caller to check.
    std::vector<Record> records;
    const int code = (api.*list)(records);
    out = get_vector_ids(records);
    return code;
}

using L = restore_choice_list;
using C = restore_check;

// Row order is the listing order, while check_rank sets the check order: image 1, server group 2,
// network 3, fixed IP 4, flavor 5, volume type 6, zone 7, root disk 8. fixed_ip must stay ranked
// after network_uuid, since its check uses whether a network was named. Only server_group_id is
// read when passed empty.
constexpr restore_parameter parameters[] = {
    {"dd_block_size", "unsigned", "", L::none, nullptr, "Block size for dd operations, Megabytes", C::none, 0,
     read_dd_block_size, false},
    {"keep_original_vm_name", "bool", "false", L::none, nullptr,
     "Set this flag when necessary to obtain server with original name after the restore", C::none, 0,
     read_keep_name, false},
    {"network_uuid", "UUID", "", L::networks, "ORIGINAL",
     "UUID of network to use for the new server. Set it to ORIGINAL for restore with stored network", C::network, 3,
     read_network, false},
    {"fixed_ip", "IPv4", "", L::none, nullptr, "Fixed IP address to use for the new server", C::fixed_ip, 4,
     read_into_server<&openstack_server_parameters::fixed_ip>, false},
    {"image_uuid", "UUID", "", L::images, nullptr, "Operation system image UUID to use for the new server",
     C::uuid_in_list, 1, read_into<&restore_choices::image_id>, false},
    {"new_name", "string", "", L::none, nullptr, "Specifies the name that will be used for VM at restore", C::none, 0,
     read_into<&restore_choices::new_name>, false},
    {"remove_volumes_at_restore_failure", "bool", "false", L::none, nullptr,
     "Set this flag when necessary to remove created volumes if an error occurred when creating a VM from backup",
     C::none, 0, read_remove_volumes, false},
    {"server_group_id", "UUID", "", L::server_groups, "NONE",
     "UUID of server group to use for the new server. Set it to NONE for restore without server group",
     C::uuid_in_list, 2, read_server_group, true},
    {"flavor_id", "UUID", "", L::flavors, nullptr, "UUID of flavor to use for the new server", C::in_list, 5,
     read_into_server<&openstack_server_parameters::flavor>, false},
    {"volume_type_id", "UUID", "", L::volume_types, nullptr, "UUID of volume type to use for the new server's volumes",
     C::uuid_in_list, 6, read_into<&restore_choices::volume_type>, false},
    {"server_availability_zone_name", "string", "", L::zones, nullptr, "Name of available availabilty zone",
     C::in_list, 7, read_into_server<&openstack_server_parameters::availability_zone>, false},
    {"root_disk_as", "string", "", L::root_disk_forms, nullptr,
     "Restore the root disk of a server booted from an image as an image or as a bootable volume", C::in_list, 8,
     read_root_disk_as, false},
};

// Row order is the order the listing fetches lists in. The networks row has no not-found texts
// because network_uuid goes through the network check, never the list check; the images row shows
// no list on a miss.
const restore_choice_source sources[] = {
    {L::networks, "unable to get list of available networks", record_ids<openstack_network, &curlAPI::get_network_list>,
     nullptr, false, nullptr, nullptr},
    {L::server_groups, "unable to get list of available server groups", strings<&curlAPI::get_server_group_ids>,
     strings<&curlAPI::get_server_group_ids_labels>, true, "unable to find server group with id: ",
     " among openstack server groups: "},
    {L::flavors, "unable to get list of available flavors", record_ids<openstack_flavor, &curlAPI::get_flavor_list>,
     strings<&curlAPI::get_flavor_ids_labels>, true, "unable to find the specified flavor: ",
     " among available flavors: "},
    {L::volume_types, "unable to get list of available volume types", strings<&curlAPI::get_volume_type_ids>,
     strings<&curlAPI::get_volume_type_ids_labels>, true, "unable to find the specified volume type: ",
     " among available volume types: "},
    {L::images, "unable to get list of available images", strings<&curlAPI::get_image_ids>, nullptr, false,
     "unable to find image with id: ", " among openstack images"},
    {L::zones, "unable to get list of availability zones", strings<&curlAPI::get_available_availability_zone_names>,
     nullptr, true, "unable to find the specified availability zone name: ", " among available availability zones: "},
    {L::root_disk_forms, "unable to list the root disk forms", root_disk_forms, nullptr, true,
     "unknown value of root_disk_as parameter: ", " among: "},
};

}  // namespace

// Spans over static arrays, so the rows outlive any caller.
std::span<const restore_parameter> restore_parameter_table() { return parameters; }

std::span<const restore_choice_source> restore_choice_sources() { return sources; }

const restore_choice_source& restore_choice_source_of(restore_choice_list list) {
    // Linear search; none, or a list with no row, throws std::logic_error.
    for (const auto& source : sources)
        if (source.list == list) return source;
    throw std::logic_error("no source for a restore choice list");
}

std::string invalid_value_error(const std::string& name, const std::string& value) {
    // Example: name image_uuid and value abc give: invalid value of image_uuid parameter provided:
    // 'abc'.
    return "invalid value of " + name + " parameter provided: " + as_quoted_single(value);
}

}  // namespace kestrel::openstack
