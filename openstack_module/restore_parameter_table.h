#pragma once
// The restore parameters as one table. The listing for the backup system
// (-o), the checks before a restore and the reading of the values all walk
// it, so that a parameter is named, described and checked in one place.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "openstack_module/restore_parameters.h"

class curlAPI;

namespace kestrel::openstack {

/// A list of the cloud's (or a fixed one of the module's) that a parameter's
/// value is chosen from.
enum class restore_choice_list { none, networks, server_groups, flavors, volume_types, images, zones, root_disk_forms };

/// How a given value is checked against the cloud before a restore.
enum class restore_check {
    none,          ///< taken as given
    in_list,       ///< one of its choice list
    uuid_in_list,  ///< a UUID, and one of its choice list
    network,       ///< the network choice (restore_network_choice.h); runs also when the value is not given
    fixed_ip,      ///< an address no server uses, only with a named network
};

/// Where a read value goes.
struct restore_reading {
    restore_choices& choices;
    std::uint32_t& dd_block_size;
    bool& remove_volumes_at_restore_failure;
};

struct restore_parameter;
using restore_reader = void (*)(const restore_parameter& parameter, const std::string& value, restore_reading& into);

struct restore_parameter {
    const char* name;
    const char* kind;           ///< as the listing shows it: "unsigned", "bool", "UUID", "IPv4", "string"
    const char* default_value;  ///< listed when there is no choice list
    restore_choice_list choices;
    const char* none_word;  ///< a value meaning "not this", listed after the choices and not checked; or null
    const char* description;
    restore_check check;
    /// Checks run in ascending rank (zero: none); the first failure is the one reported.
    int check_rank;
    restore_reader read;
    bool read_when_empty;  ///< a value passed empty is read too (it has a meaning of its own)
};

/// Every restore parameter, in the order of the listing.
[[nodiscard]] std::span<const restore_parameter> restore_parameter_table();

using restore_list_fetch = int (*)(curlAPI& api, std::vector<std::string>& out);

/// How a choice list is had from the cloud and named in an error.
struct restore_choice_source {
    restore_choice_list list;
    const char* list_error;  ///< when the list (or its labels) cannot be had
    restore_list_fetch ids;
    /// "id(name)" entries for the not-found error; null: show `ids` themselves
    /// when `show_list`, nothing otherwise.
    restore_list_fetch labels;
    bool show_list;
    const char* not_found;  ///< before the quoted value
    const char* among;      ///< after it, before the list shown
};

/// Every choice list, in the order the listing fetches them.
[[nodiscard]] std::span<const restore_choice_source> restore_choice_sources();
/// The source of `list` (not `none`).
[[nodiscard]] const restore_choice_source& restore_choice_source_of(restore_choice_list list);

/// "invalid value of <name> parameter provided: '<value>'".
[[nodiscard]] std::string invalid_value_error(const std::string& name, const std::string& value);

}  // namespace kestrel::openstack
