/*
 * Turns compute, block-storage and image JSON objects into the record structs the rest of the
 * client uses. Flat string members go through per-record Field tables that read_field searches by
 * key, applying one of the As conversions; nested members (metadata, attachments, addresses,
 * security groups, attached volumes) get explicit shape checks that log and return 6. Unknown keys
 * are skipped everywhere. Some members are read with boost's as_string or image_number, which
 * throw on a wrong kind instead of returning a code; read_vm_info returns 2 and read_network 12
 * for their own faults.
 */
#include "openstack_api/record_readers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/json_helpers.h"
#include "utils/quoting.h"

namespace json = boost::json;

namespace kestrel::openstack {

namespace {

// A member the service sends as a string; any other kind throws.
std::string string_of(const json::value& value) { return std::string(value.as_string()); }

// A member that may be null: null leaves the field as it was.
void assign_string_or_null(const json::value& value, std::string& field) {
    // Null keeps whatever the record held before, e.g. the default empty string.
    if (!value.is_null()) field = string_of(value);
}

// How a plain member becomes its field's text.
enum class As {
    string,           // a string; another kind throws
    string_or_null,   // the same, null leaves the field
    text,             // JSON text ("abc" keeps its quotes, 10 stays 10)
    unquoted,         // JSON text without double quotes
    unquoted_or_null  // the same, null leaves the field
};

// One row of a conversion table: the JSON key and, as a pointer to member, the string field of
// Record it fills.
template <typename Record>
struct Field {
    std::string_view key;
    std::string Record::*field;
    As as;
};

// Reads `value` into the field the table names for `key`; false when the
// table names none.
template <typename Record, std::size_t N>
bool read_field(const Field<Record> (&table)[N], std::string_view key, const json::value& value, Record& record) {
    // Linear search over a short table; the first row whose key matches is used.
    for (const auto& entry : table) {
        if (entry.key != key) continue;
        // Binds the row's pointer to member to this record instance.
        std::string& field = record.*entry.field;
        switch (entry.as) {
            case As::string: field = string_of(value); break;
            case As::string_or_null: assign_string_or_null(value, field); break;
            case As::text: field = json_text(value); break;
            case As::unquoted: field = json_text_unquoted(value); break;
            case As::unquoted_or_null:
                if (!value.is_null()) field = json_text_unquoted(value);
                break;
        }
        // True as soon as the key is in the table, even when a null left the field alone, so
        // callers skip their own key checks.
        return true;
    }
    // False hands the key back to the caller's own branches, or lets it be ignored.
    return false;
}

// Every image metadata member is read without quotes, so a number and a string of the same digits
// give the same text; only image_name, min_disk and min_ram may be null.
constexpr Field<volume_image_metadata> image_metadata_fields[] = {
    {"image_type", &volume_image_metadata::image_type, As::unquoted},
    {"distro", &volume_image_metadata::distro, As::unquoted},
    {"hw_vif_model", &volume_image_metadata::hw_vif_model, As::unquoted},
    {"hw_qemu_guest_agent", &volume_image_metadata::hw_qemu_guest_agent, As::unquoted},
    {"hw_disk_bus", &volume_image_metadata::hw_disk_bus, As::unquoted},
    {"hw_scsi_model", &volume_image_metadata::hw_scsi_model, As::unquoted},
    {"image_id", &volume_image_metadata::image_id, As::unquoted},
    {"image_name", &volume_image_metadata::image_name, As::unquoted_or_null},
    {"checksum", &volume_image_metadata::checksum, As::unquoted},
    {"container_format", &volume_image_metadata::container_format, As::unquoted},
    {"disk_format", &volume_image_metadata::disk_format, As::unquoted},
    {"min_disk", &volume_image_metadata::min_disk, As::unquoted_or_null},
    {"min_ram", &volume_image_metadata::min_ram, As::unquoted_or_null},
    {"size", &volume_image_metadata::size, As::unquoted},
};

// size, encrypted and multiattach keep their JSON text, so 10 becomes "10" and true becomes
// "true"; the others must be strings or, where marked, null.
constexpr Field<volume> volume_fields[] = {
    {"id", &volume::id, As::string},
    {"status", &volume::status, As::string},
    {"size", &volume::size, As::text},
    {"availability_zone", &volume::availability_zone, As::string},
    {"name", &volume::name, As::string_or_null},
    {"description", &volume::description, As::string_or_null},
    {"volume_type", &volume::volume_type, As::string_or_null},
    {"snapshot_id", &volume::snapshot_id, As::string_or_null},
    {"source_volid", &volume::source_volid, As::string_or_null},
    {"user_id", &volume::user_id, As::string},
    {"bootable", &volume::bootable, As::string},
    {"encrypted", &volume::encrypted, As::text},
    {"replication_status", &volume::replication_status, As::string_or_null},
    {"consistencygroup_id", &volume::consistencygroup_id, As::string_or_null},
    {"multiattach", &volume::multiattach, As::text},
    {"os-vol-tenant-attr:tenant_id", &volume::tenant_id, As::string},
};

// All server members here must be strings, and null is accepted only for key_name; a null in any
// other row throws from string_of.
constexpr Field<server_conf> server_fields[] = {
    {"id", &server_conf::id, As::string},
    {"name", &server_conf::name, As::string},
    {"status", &server_conf::status, As::string},
    {"tenant_id", &server_conf::tenant_id, As::string},
    {"user_id", &server_conf::user_id, As::string},
    {"hostId", &server_conf::host_id, As::string},
    {"accessIPv4", &server_conf::access_ipv4, As::string},
    {"accessIPv6", &server_conf::access_ipv6, As::string},
    {"OS-DCF:diskConfig", &server_conf::disk_config, As::string},
    {"OS-EXT-AZ:availability_zone", &server_conf::availability_zone, As::string},
    {"config_drive", &server_conf::config_drive, As::string},
    {"OS-EXT-SRV-ATTR:host", &server_conf::host, As::string},
    {"OS-EXT-SRV-ATTR:instance_name", &server_conf::instance_name, As::string},
    {"OS-EXT-SRV-ATTR:hypervisor_hostname", &server_conf::hypervisor_hostname, As::string},
    {"key_name", &server_conf::key_name, As::string_or_null},  // its fingerprint: see find_fingerprint
};

// Members other than these three are ignored; attachment_id and device must be strings, host_name
// may be null.
volume_attachment read_attachment(const json::object& element) {
    volume_attachment attachment;
    for (const auto& member : element) {
        if (member.key() == "attachment_id") attachment.attachment_id = string_of(member.value());
        else if (member.key() == "host_name") assign_string_or_null(member.value(), attachment.host_name);
        else if (member.key() == "device") attachment.device = string_of(member.value());
    }
    return attachment;
}

void read_image_metadata(const json::object& object, volume_image_metadata& metadata) {
    // The result is dropped: keys outside image_metadata_fields are skipped without a message.
    for (const auto& member : object) (void)read_field(image_metadata_fields, member.key(), member.value(), metadata);
}

// version keeps its JSON text (4 becomes "4"); the other three are taken without quotes, and
// unknown keys are ignored.
vm_address read_address(const json::object& element) {
    vm_address address;
    for (const auto& member : element) {
        const auto key = member.key();
        if (key == "version") address.ip_version = json_text(member.value());
        else if (key == "addr") address.address = json_text_unquoted(member.value());
        else if (key == "OS-EXT-IPS:type") address.type = json_text_unquoted(member.value());
        else if (key == "OS-EXT-IPS-MAC:mac_addr") address.mac_address = json_text_unquoted(member.value());
    }
    return address;
}

// Every member value of every element of an array of objects, as text.
// 0, or 6 after the message that names the fault.
int read_object_values(const json::value& value, std::vector<std::string>& out, const char* signature,
                       const char* not_array, const char* empty_array, const char* not_object,
                       const char* empty_object) {
    // The checks stop at the first fault, so `out` may already hold values of earlier elements
    // when 6 comes back.
    const auto* array = value.if_array();
    if (array == nullptr) {
        KS_LOG(KsLogLvl::Error) << signature << not_array;
        return 6;
    }
    // An empty array is a fault here; read_server skips the call for an empty volume list itself.
    if (array->empty()) {
        KS_LOG(KsLogLvl::Error) << signature << empty_array;
        return 6;
    }
    for (const auto& element : *array) {
        const auto* object = element.if_object();
        if (object == nullptr) {
            KS_LOG(KsLogLvl::Error) << signature << not_object;
            return 6;
        }
        if (object->empty()) {
            KS_LOG(KsLogLvl::Error) << signature << empty_object;
            return 6;
        }
        // Every member value goes in, in member order, whatever its key: [{"name": "default"},
        // {"name": "web"}] appends "default" then "web".
        for (const auto& member : *object) out.push_back(json_text_unquoted(member.value()));
    }
    return 0;
}

// A non-negative integer that fits the field; other values leave it.
void read_count(const json::value& value, std::uint32_t& field) {
    // boost may store a non-negative integer as int64 or uint64, so both are checked. Negative,
    // fractional or too large values keep the field: a ram of 2048 is stored, -1 or 1.5 is not.
    if (value.is_uint64() && value.get_uint64() <= std::numeric_limits<std::uint32_t>::max()) {
        field = static_cast<std::uint32_t>(value.get_uint64());
    } else if (value.is_int64() && value.get_int64() >= 0 &&
               value.get_int64() <= std::numeric_limits<std::uint32_t>::max()) {
        field = static_cast<std::uint32_t>(value.get_int64());
    }
}

// The "addresses" member of a server: its networks, each an array of
// addresses; the name of the last network is kept. 0 or 6.
int read_server_addresses(const json::value& value, const std::string& id, server_conf& configuration,
                          const char* signature) {
    const auto* networks = value.if_object();
    // A wrong kind is a fault, while an empty object below only means the server has no network
    // adapters.
    if (networks == nullptr) {
        KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: addresses";
        return 6;
    }
    if (networks->empty()) {
        KS_LOG(KsLogLvl::Info) << signature << ": json object's 'address' value is empty. VM: "
                               << as_quoted_single(id) << " doesn't have network adapters" << std::endl;
        return 0;
    }
    for (const auto& network : *networks) {
        // Overwritten for each network before its checks, so the last network in object order is
        // the one kept, even on a later failure.
        configuration.network_name = std::string(network.key());
        const auto* addresses = network.value().if_array();
        if (addresses == nullptr) {
            KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of addresses";
            return 6;
        }
        // An empty address list is a fault for a named network, unlike an empty networks object.
        if (addresses->empty()) {
            KS_LOG(KsLogLvl::Error) << signature << ": Addresses array is empty";
            return 6;
        }
        for (const auto& element : *addresses) {
            const auto* address = element.if_object();
            if (address == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: address";
                return 6;
            }
            if (address->empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected address info";
                return 6;
            }
            // Addresses of all networks go into one list; read_address does not record which
            // network each came from.
            configuration.addresses.push_back(read_address(*address));
        }
    }
    return 0;
}

}  // namespace

// read_field takes the flat members first; the remaining keys are metadata, attachments and
// volume_image_metadata, and all others are ignored. Metadata and attachments are appended, so
// reading into a record that already holds them adds to them.
int read_volume(const json::object& object, volume& record, const char* signature) {
    for (const auto& member : object) {
        const auto key = member.key();
        const auto& value = member.value();
        if (read_field(volume_fields, key, value, record)) continue;
        if (key == "metadata") {
            const auto* metadata = value.if_object();
            if (metadata == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: volume metadata";
                return 6;
            }
            // Empty metadata is only logged at Info and the loop goes on.
            if (metadata->empty()) {
                KS_LOG(KsLogLvl::Info) << signature << ": json object value is empty. Expected volume metadata" << std::endl;
                continue;
            }
            // Values are stored without quotes, so a string and a number both become bare text.
            for (const auto& pair : *metadata) record.metadata.emplace_back(pair.key(), json_text_unquoted(pair.value()));
        } else if (key == "attachments") {
            const auto* attachments = value.if_array();
            if (attachments == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of volume attachments";
                return 6;
            }
            // A volume with no attachments is normal: logged at Info and skipped.
            if (attachments->empty()) {
                KS_LOG(KsLogLvl::Info) << signature << ": volume attachments array is empty" << std::endl;
                continue;
            }
            for (const auto& element : *attachments) {
                const auto* attachment = element.if_object();
                if (attachment == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: volume attachment";
                    return 6;
                }
                if (attachment->empty()) {
                    KS_LOG(KsLogLvl::Error) << signature
                                            << ": json object value is empty. Expected volume attachment info";
                    return 6;
                }
                record.attachments.push_back(read_attachment(*attachment));
            }
        } else if (key == "volume_image_metadata") {
            const auto* metadata = value.if_object();
            if (metadata == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: volume image metadata";
                return 6;
            }
            // Unlike metadata and attachments, an empty image metadata object is a fault.
            if (metadata->empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected volume image metadata";
                return 6;
            }
            read_image_metadata(*metadata, record.image_metadata);
        }
    }
    return 0;
}

// Reads a server detail object into `configuration`; `id` is used only in the message for a server
// without network adapters. Returns 0 or 6 from the nested checks.
int read_server(const json::object& server, const std::string& id, server_conf& configuration,
                const char* signature) {
    // Deferred because the image member may come after the volume list in object order.
    bool no_volumes = false;
    for (const auto& member : server) {
        const auto key = member.key();
        const auto& value = member.value();
        if (read_field(server_fields, key, value, configuration)) continue;
        if (key == "metadata") {
            const auto* metadata = value.if_object();
            if (metadata == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: server metadata";
                return 6;
            }
            if (metadata->empty()) {
                KS_LOG(KsLogLvl::Info) << signature << ": json object value is empty. Expected server metadata" << std::endl;
                continue;
            }
            // Server metadata keeps JSON text, so a string value keeps its quotes, unlike volume
            // metadata.
            for (const auto& pair : *metadata) configuration.metadata.emplace_back(pair.key(), json_text(pair.value()));
        } else if (key == "image") {
            // A string is taken as the image id; an object supplies its "id" member; any other
            // kind leaves image_id as it was.
            if (value.is_string()) {
                configuration.image_id = string_of(value);
            } else if (const auto* image = value.if_object()) {
                if (image->empty()) {
                    KS_LOG(KsLogLvl::Info) << signature << ": json object value is empty. Expected server image info" << std::endl;
                } else if (const auto* image_id = image->if_contains("id")) {
                    configuration.image_id = json_text_unquoted(*image_id);
                }
            }
        } else if (key == "flavor") {
            const auto* flavor = value.if_object();
            if (flavor == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: flavor";
                return 6;
            }
            // Unlike the image, a flavor must be a non-empty object; its id member is optional.
            if (flavor->empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected flavor info";
                return 6;
            }
            if (const auto* flavor_id = flavor->if_contains("id")) configuration.flavor_id = json_text_unquoted(*flavor_id);
        } else if (key == "addresses") {
            if (int rc = read_server_addresses(value, id, configuration, signature); rc != 0) return rc;
        } else if (key == "security_groups") {
            if (int rc = read_object_values(value, configuration.security_groups, signature,
                                            ": json is not an array of security groups",
                                            ": security groups array is empty",
                                            ": json value is not an object: security group",
                                            ": json object value is empty. Expected security group info");
                rc != 0)
                return rc;
        } else if (key == "os-extended-volumes:volumes_attached") {
            // Judged once the image is known: a server booted from an image
            // may have no volume at all.
            if (const auto* list = value.if_array(); list != nullptr && list->empty()) {
                // An empty list is not passed to read_object_values, which would call it a fault;
                // the verdict waits for the image.
                no_volumes = true;
                continue;
            }
            if (int rc = read_object_values(value, configuration.attached_volumes, signature,
                                            ": json is not an array of attached volumes",
                                            ": attached volumes array is empty",
                                            ": json value is not an object: attached volume",
                                            ": json object value is empty. Expected attached volume info");
                rc != 0)
                return rc;
        }
    }
    // E.g. "image": "" with an empty volume list fails, while an image id "abc" with an empty list
    // returns 0.
    if (no_volumes && configuration.image_id.empty()) {
        KS_LOG(KsLogLvl::Error) << signature << ": attached volumes array is empty";
        return 6;
    }
    return 0;
}

// Never fails: members of a wrong kind are skipped and keep the record's defaults.
openstack_flavor read_flavor(const json::object& object) {
    openstack_flavor flavor;
    for (const auto& member : object) {
        const auto key = member.key();
        const auto& value = member.value();
        if (key == "id" || key == "name" || key == "description") {
            if (!value.is_string()) continue;
            // Picks the field by key so the three string members share one kind check.
            std::string& field = key == "id" ? flavor.id : key == "name" ? flavor.name : flavor.description;
            field = std::string(value.get_string());
        } else if (key == "ram") read_count(value, flavor.ram);
        else if (key == "disk") read_count(value, flavor.disk);
        else if (key == "vcpus") read_count(value, flavor.vcpus);
        else if (key == "ephemeral") read_count(value, flavor.ephemeral);
        else if (key == "swap") read_count(value, flavor.swap);
        else if (key == "disabled") { if (value.is_bool()) flavor.disabled = value.get_bool(); }
        else if (key == "is_public") { if (value.is_bool()) flavor.is_public = value.get_bool(); }
        else if (key == "rxtx_factor") { if (value.is_double()) flavor.rxtx_factor = static_cast<float>(value.get_double()); }
    }
    return flavor;
}

// An explicit null counts the same as an absent key: no key pair.
bool names_key_pair(const json::object& object) {
    const auto* name = object.if_contains("key_name");
    return name != nullptr && !name->is_null();
}

// The first pair with a matching name wins; on false `fingerprint` is left as it was.
bool find_fingerprint(const std::vector<openstack_key_pair>& pairs, const std::string& name, std::string& fingerprint) {
    for (const auto& pair : pairs) {
        if (pair.name != name) continue;
        fingerprint = pair.fingerprint;
        return true;
    }
    return false;
}

// Reads id, name, status and the addresses of every network into one flat list; shape faults
// return 2. An address object without "addr" is skipped, and a non-string addr throws from
// as_string.
int read_vm_info(const json::object& object, openstack_vm_info& server, const char* signature) {
    for (const auto& field : object) {
        const auto key = field.key();
        if (key == "id") server.id = json_text_unquoted(field.value());
        else if (key == "name") server.name = json_text_unquoted(field.value());
        else if (key == "status") server.status = json_text_unquoted(field.value());
        else if (key == "addresses") {
            const auto* networks = field.value().if_object();
            if (networks == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": addresses is not an object";
                return 2;
            }
            for (const auto& network : *networks) {
                const auto* addresses = network.value().if_array();
                if (addresses == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": addresses context is not an array";
                    return 2;
                }
                for (const auto& address : *addresses) {
                    const auto* entry = address.if_object();
                    if (entry == nullptr) {
                        KS_LOG(KsLogLvl::Error) << signature << ": ip address is not an object";
                        return 2;
                    }
                    if (const auto* addr = entry->if_contains("addr")) server.addresses.emplace_back(addr->as_string());
                }
            }
        }
    }
    return 0;
}

// An answer without "keypair" returns 0 and leaves `pair` unchanged; name and fingerprint are each
// optional.
int read_key_pair(const json::object& object, openstack_key_pair& pair, const char* signature) {
    const auto* keypair = object.if_contains("keypair");
    if (keypair == nullptr) return 0;
    const auto* fields = keypair->if_object();
    if (fields == nullptr) {
        KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: keypair";
        return 6;
    }
    if (const auto* name = fields->if_contains("name")) pair.name = json_text_unquoted(*name);
    if (const auto* print = fields->if_contains("fingerprint")) pair.fingerprint = json_text_unquoted(*print);
    return 0;
}

// Never fails: only three keys are read, all without quotes, and everything else is ignored.
openstack_hypervisor_info read_hypervisor(const json::object& object) {
    openstack_hypervisor_info hypervisor;
    for (const auto& field : object) {
        const auto key = field.key();
        if (key == "hypervisor_hostname") hypervisor.hypervisor_hostname = json_text_unquoted(field.value());
        else if (key == "hypervisor_type") hypervisor.hypervisor_type = json_text_unquoted(field.value());
        else if (key == "host_ip") hypervisor.host_ip = json_text_unquoted(field.value());
    }
    return hypervisor;
}

// A missing id is 12; an id or label that is not a string throws from as_string.
int read_network(const json::object& object, openstack_network& network, const char* signature) {
    const auto* id = object.if_contains("id");
    if (id == nullptr) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to find id in network object";
        return 12;
    }
    network.id = std::string(id->as_string());
    if (const auto* label = object.if_contains("label")) network.label = std::string(label->as_string());
    return 0;
}

namespace {

// Members of an image that the service defines; the rest are user properties.
constexpr std::array service_image_members{"id", "name", "status", "visibility", "protected", "checksum", "owner", "size",
                                   "virtual_size", "min_ram", "min_disk", "disk_format", "container_format",
                                   "created_at", "updated_at", "tags", "self", "file", "schema", "os_hash_algo",
                                   "os_hash_value", "os_hidden", "direct_url", "locations", "stores"};

// Null reads as 0 and a non-negative integer is returned. A negative number is not a uint64
// either, so -1 throws, as does a fractional 1.5.
std::uint64_t image_number(const json::value& value, const char* name, const char* signature) {
    if (value.is_null()) return 0;
    if (const auto* number = value.if_int64(); number != nullptr && *number >= 0) return static_cast<std::uint64_t>(*number);
    if (const auto* number = value.if_uint64()) return *number;
    throw std::runtime_error(std::string(signature) + ": image member " + name + " is no size");
}

}  // namespace

// Reads an image into `record`, with its status in a separate out parameter; an id that is
// missing, not a string or empty is 6. Named text members may be null (field kept) but throw when
// of another kind, and so do the four size members that image_number rejects.
int read_image(const json::object& object, const MetadataPairs& mark, root_disk_image& record, std::string& status,
               const char* signature) {
    const auto* id = object.if_contains("id");
    if (id == nullptr || !id->is_string() || id->get_string().empty()) {
        KS_LOG(KsLogLvl::Error) << signature << ": the image has no id";
        return 6;
    }
    // Absent or null members keep the field; a number here throws from as_string.
    const auto text = [&object](const char* name, std::string& field) {
        if (const auto* value = object.if_contains(name); value != nullptr && !value->is_null())
            field = std::string(value->as_string());
    };
    record.image_id = std::string(id->get_string());
    text("name", record.name);
    text("status", status);
    text("disk_format", record.disk_format);
    text("container_format", record.container_format);
    text("os_hash_algo", record.os_hash_algo);
    text("os_hash_value", record.os_hash_value);
    text("checksum", record.checksum);
    // Absent members keep the field, while a present null sets it to 0.
    for (const auto& [name, field] : {std::pair{"size", &record.size}, std::pair{"min_disk", &record.min_disk},
                                      std::pair{"min_ram", &record.min_ram},
                                      std::pair{"virtual_size", &record.virtual_size}}) {
        if (const auto* value = object.if_contains(name)) *field = image_number(*value, name, signature);
    }
    // Cleared first, so reading into a used record does not pile up properties, unlike
    // read_volume's metadata.
    record.properties.clear();
    for (const auto& member : object) {
        const std::string key(member.key());
        // User properties are the string members that the service does not define and the mark
        // does not set: with mark key "m", {"id": "i1", "os_distro": "x", "m": "t"} yields only
        // ("os_distro", "x").
        if (!member.value().is_string() ||
            std::find(service_image_members.begin(), service_image_members.end(), key) != service_image_members.end() ||
            std::any_of(mark.begin(), mark.end(), [&](const auto& pair) { return pair.first == key; }))
            continue;
        record.properties.emplace_back(key, std::string(member.value().get_string()));
    }
    return 0;
}

}  // namespace kestrel::openstack
