// Single servers through the compute service: configuration, server groups,
// creation, status and deletion.
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/pagination.h"
#include "openstack_api/url_segment.h"
#include "utils/poll_wait.h"
#include "utils/quoting.h"

namespace json = boost::json;
using kestrel::as_quoted_single;
using kestrel::openstack::add_string_in_quotes;
using kestrel::openstack::json_string_literal;
using kestrel::openstack::json_text;
using kestrel::openstack::json_text_unquoted;
using kestrel::openstack::openstack_key_pair;
using kestrel::openstack::parse_result_string;
using kestrel::openstack::url_segment;
using kestrel::openstack::volume_attachment_status;

namespace {

// A member the service sends as a string; any other kind throws.
std::string string_of(const json::value& value) { return std::string(value.as_string()); }

// One element of an "addresses" array.
vm_address read_address(const json::object& element) {
    // Members other than the four known keys are ignored, and missing ones leave the vm_address
    // fields at their defaults.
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
    // Stops at the first fault, so values from elements before it stay in out. Example: [{"id":
    // "a"}, {}] pushes "a" and then returns 6 for the empty second element.
    const auto* array = value.if_array();
    if (array == nullptr) {
        KS_LOG(KsLogLvl::Error) << signature << not_array;
        return 6;
    }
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
        // Every member is taken, not just one named key, so an element with two members adds two
        // entries.
        for (const auto& member : *object) out.push_back(json_text_unquoted(member.value()));
    }
    return 0;
}

// The members of a "server" object, in document order. 0 or 6; throws when a
// string member has another kind.
int read_server(curlAPI& client, const std::string& id, const json::object& server, server_conf& configuration,
                const char* signature) {
    // Set when the attached-volumes array is empty. It is judged only after the loop, because
    // "image" may come later in the document.
    bool no_volumes = false;
    for (const auto& member : server) {
        const auto key = member.key();
        const auto& value = member.value();
        // These members throw through string_of when the service sends null or any non-string;
        // get_server_config catches that and returns 6.
        if (key == "id") configuration.id = string_of(value);
        else if (key == "name") configuration.name = string_of(value);
        else if (key == "status") configuration.status = string_of(value);
        else if (key == "tenant_id") configuration.tenant_id = string_of(value);
        else if (key == "user_id") configuration.user_id = string_of(value);
        else if (key == "hostId") configuration.host_id = string_of(value);
        else if (key == "accessIPv4") configuration.access_ipv4 = string_of(value);
        else if (key == "accessIPv6") configuration.access_ipv6 = string_of(value);
        else if (key == "OS-DCF:diskConfig") configuration.disk_config = string_of(value);
        else if (key == "OS-EXT-AZ:availability_zone") configuration.availability_zone = string_of(value);
        else if (key == "config_drive") configuration.config_drive = string_of(value);
        else if (key == "OS-EXT-SRV-ATTR:host") configuration.host = string_of(value);
        else if (key == "OS-EXT-SRV-ATTR:instance_name") configuration.instance_name = string_of(value);
        else if (key == "OS-EXT-SRV-ATTR:hypervisor_hostname") configuration.hypervisor_hostname = string_of(value);
        else if (key == "metadata") {
            const auto* metadata = value.if_object();
            if (metadata == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: server metadata";
                return 6;
            }
            // An empty metadata object is no fault; it is logged and the remaining members are
            // still read.
            if (metadata->empty()) {
                KS_LOG(KsLogLvl::Info) << signature << ": json object value is empty. Expected server metadata" << std::endl;
                continue;
            }
            // Values are kept as json_text gives them; create_server passes each through
            // metadata_value when it rebuilds a body.
            for (const auto& pair : *metadata) configuration.metadata.emplace_back(pair.key(), json_text(pair.value()));
        } else if (key == "image") {
            // The image comes either as a plain string id or as an object with an "id"; any other
            // kind leaves image_id unchanged.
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
            // Unlike metadata, an empty flavor fails the read. A flavor without "id" only leaves
            // flavor_id unchanged.
            if (flavor->empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected flavor info";
                return 6;
            }
            if (const auto* flavor_id = flavor->if_contains("id")) configuration.flavor_id = json_text_unquoted(*flavor_id);
        } else if (key == "addresses") {
            const auto* networks = value.if_object();
            if (networks == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: addresses";
                return 6;
            }
            if (networks->empty()) {
                KS_LOG(KsLogLvl::Info) << signature << ": json object's 'address' value is empty. VM: "
                                       << as_quoted_single(id) << " doesn't have network adapters" << std::endl;
                continue;
            }
            for (const auto& network : *networks) {
                // network_name is overwritten for each network, so with several networks it ends
                // as the last one's key, while addresses gathers the addresses of all of them.
                configuration.network_name = std::string(network.key());
                const auto* addresses = network.value().if_array();
                if (addresses == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of addresses";
                    return 6;
                }
                // An empty address list for any one network fails the whole read, unlike an empty
                // addresses object.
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
                    configuration.addresses.push_back(read_address(*address));
                }
            }
        } else if (key == "key_name") {
            // A null key_name means the server has no key pair, so no lookup is made.
            if (value.is_null()) continue;
            configuration.key_name = string_of(value);
            std::vector<openstack_key_pair> pairs;
            // The fingerprint comes from a separate key pair listing. If that listing fails,
            // key_name is kept, key_fingerprint stays as it was, and reading goes on.
            if (client.get_keypair_list(pairs) != 0) {
                KS_LOG(KsLogLvl::Error) << signature << ": unable to get list of keypair";
                continue;
            }
            // Only the first pair with a matching name supplies the fingerprint.
            for (const auto& pair : pairs) {
                if (pair.name == configuration.key_name) {
                    configuration.key_fingerprint = pair.fingerprint;
                    break;
                }
            }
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
                // Example: a server with "image": {"id": "x"} and no volumes reads fine. One with
                // no image id and no volumes fails after the loop.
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
    // Only both together fail: no image id and an empty volume list.
    if (no_volumes && configuration.image_id.empty()) {
        KS_LOG(KsLogLvl::Error) << signature << ": attached volumes array is empty";
        return 6;
    }
    return 0;
}

// A metadata value as recorded: JSON text that goes into the body unchanged.
// Text that is no single JSON value (a damaged or edited configuration file)
// is sent as a string instead, so it cannot change the body's structure.
std::string metadata_value(const std::string& text) {
    // The parsed value is discarded; only whether the text parses as one JSON value matters.
    // Example: the text 42 or the quoted text "on" goes in as it is, while the bare text on is
    // sent as a JSON string.
    boost::system::error_code error;
    (void)json::parse(text, error);
    return error ? json_string_literal(text) : text;
}

}  // namespace

// Fetches one server and fills configuration from its "server" member. Returns 2 when the request
// itself fails and 6 for every other fault, including exceptions thrown while reading.
// configuration is not cleared first, so list fields such as addresses and attached_volumes append
// to what it already holds.
int curlAPI::get_server_config(const std::string& id, server_conf& configuration, bool with_server_group,
                               bool admin) noexcept {
    try {
        const std::string url = get_compute_url() + "/servers/" + url_segment(id);
        std::string response;
        if (process_curl_api_request(url, kestrel::openstack::GET, response, "", admin, true) != 0) return 2;
        // Any code other than 200, including 404, is a fault here; get_server_status reads 404 as
        // a deleted server instead.
        if (http_code != 200) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get info for server: " << id << ", got http code: " << http_code
                                       << ", API response: " << response;
            return 6;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 6;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": server object is empty";
            return 6;
        }
        // The group lookup runs before the server members are read, so its failure returns before
        // any of them are filled in. A server in no group still gives 0, with server_group_id left
        // as it was.
        if (with_server_group && get_server_group_id(id, configuration.server_group_id) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": Unable to get server group id for server: " << id;
            return 6;
        }
        // Only members named "server" are read. A reply without one returns 0 with configuration
        // untouched.
        for (const auto& member : top) {
            if (member.key() != "server") continue;
            const auto* server = member.value().if_object();
            if (server == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object";
                return 6;
            }
            if (server->empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": json object is empty. Expected server info";
                return 6;
            }
            // read_server stops at its first fault, so configuration may be partly filled when a
            // non-zero code comes back.
            if (int rc = read_server(*this, id, *server, configuration, __PRETTY_FUNCTION__); rc != 0) return rc;
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

namespace kestrel::openstack {

// Pages through all server groups and takes the id of the first group whose members include
// server_id. Returns 0 when found, and also when no group holds the server, in which case group_id
// is left as it was. Returns 6 on any fault.
int curlAPI_base::get_server_group_id(const std::string& server_id, std::string& group_id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    try {
        // Server groups are paged by offset, without links (see pagination.h).
        std::set<std::string> read;
        return read_pages(*this, get_compute_url() + "/os-server-groups", false, signature, 6,
                                  [&](const std::string& response, std::string& next) {
            if (http_code != 200) {
                KS_LOG(KsLogLvl::Error) << signature << ": got unexpected http return code: " << http_code;
                return 6;
            }
            json::value document;
            if (parse_result_string(response, document) != 0) return 6;
            const auto& top = document.get_object();
            if (top.empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": server_groups main object is empty";
                return 6;
            }
            const auto* groups_value = top.if_contains("server_groups");
            if (groups_value == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": server_groups array does not exists";
                return 6;
            }
            const auto* groups = groups_value->if_array();
            if (groups == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": server_groups array is not an array";
                return 6;
            }
            for (const auto& element : *groups) {
                const auto* group = element.if_object();
                if (group == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": internal server group is not an object";
                    return 6;
                }
                // at throws when "id", or "members" below, is missing; that ends in the catch
                // blocks and 6.
                const auto& id = group->at("id");
                if (!id.is_string()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": server_group_id is not a string";
                    return 6;
                }
                if (id.get_string().empty()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": internal server group id is empty";
                    return 6;
                }
                // A repeated id means the offset did not move the listing forward. Without this
                // check, a service that ignored the offset would return the same non-empty page,
                // and next would be set again each time.
                if (!read.emplace(id.get_string()).second) {
                    KS_LOG(KsLogLvl::Error) << signature << ": the server groups page at "
                                            << as_quoted_single(offset_query(read.size()))
                                            << " repeats an id already read: " << as_quoted_single(id.get_string());
                    return 6;
                }
                const auto* members = group->at("members").if_array();
                if (members == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": members of server group is not an array";
                    return 6;
                }
                bool member_of = false;
                for (const auto& member : *members) {
                    if (!member.is_string()) {
                        KS_LOG(KsLogLvl::Error) << signature << ": server gropus members element is not a string";
                        return 6;
                    }
                    // The whole members array is still checked for non-string elements after a
                    // match.
                    if (member.get_string() == server_id) member_of = true;
                }
                if (member_of) {
                    group_id = std::string(id.get_string());
                    return 0;  // no next page
                }
            }
            // Example: after a first page of 25 new groups, next becomes offset_query(25). An
            // empty page leaves next as it came, which ends the paging.
            if (!groups->empty()) next = offset_query(read.size());
            return 0;
        });
    } catch (const boost::system::system_error& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return 6;
}

// Reports whether a server group exists: exists is false on a 404 that carries "itemNotFound",
// true on a 200 with "server_group". Returns 2 if the request fails and 12 for every other fault;
// exists is set only on success.
int curlAPI_base::does_server_group_exist(const std::string& group_id, bool& exists) noexcept {
    try {
        const std::string url = get_compute_url() + "/os-server-groups/" + url_segment(group_id);
        std::string response;
        if (process_curl_api_request(url, GET, response, "", false, true) != 0) return 2;
        json::value document;
        // The body is parsed before http_code is checked, so a 404 whose body is not a JSON object
        // counts as a fault, not as a missing group.
        if (parse_result_string(response, document) != 0) return 12;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": server group main object is empty";
            return 12;
        }
        if (http_code == 404) {
            if (top.contains("itemNotFound")) {
                KS_LOG_FN(KsLogLvl::Warning) << ": server server group " << as_quoted_single(group_id)
                                             << " does not exist";
                exists = false;
                return 0;
            }
            KS_LOG_FN(KsLogLvl::Error) << "Invalid reply for URL: " << as_quoted_single(url)
                                       << ", HTTP return code: " << http_code;
            return 12;
        }
        if (http_code == 200) {
            if (top.contains("server_group")) {
                exists = true;
                return 0;
            }
            KS_LOG_FN(KsLogLvl::Error) << ": server group internal object does not exist";
            return 12;
        }
        KS_LOG_FN(KsLogLvl::Error) << ": got unexpected HTTP return code: " << http_code;
        return 12;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 12;
}

// Returns 0 with status set, using "DELETED" for a missing server. Returns 2 for a failed request,
// an unexpected HTTP code or an exception, and 7 for a reply that cannot be read as a server.
// error is filled only when the server carries a "fault" object.
int curlAPI_base::get_server_status(const std::string& id, std::string& status,
                                    openstack_server_error& error) noexcept {
    try {
        std::string response;
        if (process_curl_api_request(get_compute_url() + "/servers/" + url_segment(id), GET, response, "", false,
                                     true) != 0) {
            return 2;
        }
        // A 404 is checked before parsing, so its body does not need to be JSON.
        if (http_code == 404) {
            status = "DELETED";
            return 0;
        }
        if (http_code != 200) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get server status, got http code: " << http_code
                                       << ", API response: " << response;
            return 2;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 7;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": server object is empty";
            return 7;
        }
        for (const auto& member : top) {
            // An "itemNotFound" member in a 200 reply also reads as a deleted server.
            if (member.key() == "itemNotFound") {
                status = "DELETED";
                continue;
            }
            if (member.key() != "server") continue;
            const auto* server = member.value().if_object();
            if (server == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object";
                return 7;
            }
            if (server->empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": json object is empty. Expected server info";
                return 7;
            }
            for (const auto& field : *server) {
                if (field.key() == "status") {
                    // as_string throws for a non-string status, which lands in the catch blocks
                    // and gives 2, not 7.
                    status = std::string(field.value().as_string());
                } else if (field.key() == "fault") {
                    if (!field.value().is_object()) {
                        KS_LOG_FN(KsLogLvl::Error) << ": 'fault' field found" << "but is is not an object";
                        return 7;
                    }
                    if (get_error_info(field.value(), error.code, error.message) != 0) {
                        KS_LOG_FN(KsLogLvl::Error) << ": unable to get 'fault' filed from server";
                        return 7;
                    }
                }
            }
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 2;
}

// Sends the DELETE and then waits until get_server_status reports "DELETED". Returns 0 once the
// server is gone, 2 if the request fails, 6 for an error reply or an exception, and 7 when the
// status cannot be read or the wait runs out.
int curlAPI_base::delete_server(const std::string& id) noexcept {
    try {
        std::string response;
        if (process_curl_api_request(get_compute_url() + "/servers/" + url_segment(id), DELETE, response, "", false,
                                     true) != 0) {
            return 2;
        }
        // An accepted deletion comes back with an empty body; any text is taken as an error body
        // and reported.
        if (!response.empty()) {
            report_error_body(__PRETTY_FUNCTION__, response);
            return 6;
        }
        std::string status;
        bool status_failed = false;
        PollWait::sleep();
        // get_server_status maps a 404 to "DELETED", so the wait ends once the service no longer
        // knows the server.
        const bool deleted = PollWait::until([&] {
            openstack_server_error error;
            if (get_server_status(id, status, error) != 0) {
                status_failed = true;
                return true;
            }
            return status == "DELETED";
        });
        if (status_failed) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get status of server: '" << id << "'";
            return 7;
        }
        if (!deleted) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to delete server '" << id << "'. Break by timeout "
                                       << PollWait::attempt_limit();
            return 7;
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

}  // namespace kestrel::openstack

// Builds the create request from configuration, with parameters overriding the zone and flavor
// when they are non-empty. On success it sets configuration.id to the new server's id. Returns 2
// when the request fails or the reply is not 202, and 7 for every other fault.
int curlAPI::create_server(const std::string& boot_volume_id, const openstack_server_parameters& parameters,
                           server_conf& configuration) noexcept {
    try {
        // Fixed fragments with escaped values: byte for byte the text the
        // service has always been sent for ordinary names and ids.
        std::string body = "{\"server\": {\"name\": " + add_string_in_quotes(configuration.name);
        // Example: an empty parameters.availability_zone keeps the zone recorded in configuration,
        // while a non-empty one replaces it.
        body += ", \"availability_zone\": " +
                add_string_in_quotes(parameters.availability_zone.empty() ? configuration.availability_zone
                                                                          : parameters.availability_zone);
        body += ", \"flavorRef\" : " +
                add_string_in_quotes(parameters.flavor.empty() ? configuration.flavor_id : parameters.flavor);
        // An empty key name leaves "key_name" out of the body altogether.
        if (!configuration.key_name.empty()) body += ", \"key_name\" : " + add_string_in_quotes(configuration.key_name);
        body += ", \"security_groups\": [";
        for (std::size_t i = 0; i < configuration.security_groups.size(); ++i) {
            if (i != 0) body += ",";
            body += "{\"name\": " + add_string_in_quotes(configuration.security_groups[i]) + "}";
        }
        // Each metadata key goes in as a quoted string, and each value as JSON text vetted by
        // metadata_value.
        body += "], \"metadata\": {";
        for (std::size_t i = 0; i < configuration.metadata.size(); ++i) {
            if (i != 0) body += ", ";
            body += add_string_in_quotes(configuration.metadata[i].first) + ": " +
                    metadata_value(configuration.metadata[i].second);
        }
        body += "},";
        // A single network_id, with an optional fixed IP, takes precedence over network_ids. With
        // both empty, the body carries "networks": [].
        if (!parameters.network_id.empty()) {
            body += "\"networks\": [{\"uuid\": " + add_string_in_quotes(parameters.network_id);
            if (!parameters.fixed_ip.empty()) body += ",\"fixed_ip\": " + add_string_in_quotes(parameters.fixed_ip);
            body += "}],";
        } else {
            body += "\"networks\": [";
            for (std::size_t i = 0; i < parameters.network_ids.size(); ++i) {
                if (i != 0) body += ",";
                body += "{\"uuid\": " + add_string_in_quotes(parameters.network_ids[i]) + "}";
            }
            body += "],";
        }
        // The boot volume is mapped at boot index 0 and kept when the server is deleted; the
        // closing "]}" here ends the "server" object.
        body += "\"block_device_mapping_v2\": [{\"uuid\": " + json_string_literal(boot_volume_id) +
                ", \"source_type\": \"volume\", \"destination_type\": \"volume\", \"boot_index\": 0, "
                "\"delete_on_termination\": false}]}";
        // The scheduler hint is appended after the "server" object has been closed, so it sits
        // beside "server" at the top level of the body.
        if (parameters.use_server_group && !parameters.server_group.empty()) {
            bool exists = false;
            if (does_server_group_exist(parameters.server_group, exists) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to check existance of server group: "
                                           << as_quoted_single(parameters.server_group);
                return 7;
            }
            // A group that no longer exists is dropped with a warning instead of failing the
            // creation.
            if (exists) {
                body += ", \"OS-SCH-HNT:scheduler_hints\": { \"group\": " + json_string_literal(parameters.server_group) +
                        "}";
            } else {
                KS_LOG(KsLogLvl::Warning) << "VM will be restored out of server group: "
                                          << as_quoted_single(parameters.server_group) << " because it does not exist";
            }
        }
        // Closes the top-level object opened at the start of the body.
        body += "}";

        std::string response;
        if (process_curl_api_request(get_compute_url() + "/servers", kestrel::openstack::POST, response, body, false,
                                     true) != 0) {
            return 2;
        }
        // Only 202 counts as accepted; the request body is logged too, to show what the service
        // refused.
        if (http_code != 202) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to create a server, got http code: " << http_code
                                       << ", API response: " << response;
            KS_LOG_FN(KsLogLvl::Error) << "POST request was:\n" << body;
            return 2;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 7;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": server object is empty";
            return 7;
        }
        // Any top-level member other than "server" ends the call with 7, logging its code and
        // message when it reads as an error object.
        for (const auto& member : top) {
            if (member.key() != "server") {
                std::string code;
                std::string message;
                if (get_error_info(member.value(), code, message) == 0) {
                    KS_LOG_FN(KsLogLvl::Error) << ": returned code: " << code << ", error message: " << message;
                } else {
                    KS_LOG_FN(KsLogLvl::Error) << ": server returned not a 'server' object";
                }
                return 7;
            }
            const auto* server = member.value().if_object();
            if (server == nullptr) {
                KS_LOG_FN(KsLogLvl::Info) << ": json value is not an object" << std::endl;
                return 7;
            }
            if (server->empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": json object is empty. Expected server info";
                return 7;
            }
            // A missing id counts as empty: the recorded id of the old server
            // must not pass for the new one.
            const auto* id = server->if_contains("id");
            // as_string throws for a non-string id, which ends in 7 through the catch blocks.
            std::string new_id = id != nullptr ? std::string(id->as_string()) : std::string();
            if (new_id.empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": got empty ID of created server";
                return 7;
            }
            // configuration.id changes only after a non-empty id has been read.
            configuration.id = std::move(new_id);
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 7;
}

// Deletes a server together with its volumes. It reads the configuration, sets aside the first
// bootable attached volume, detaches and removes the others, deletes the server, and then deletes
// the boot volume. Returns 6 if the configuration or a volume's information cannot be read, and
// delete_server's code if the deletion fails.
int curlAPI::delete_server_full(const std::string& id) noexcept {
    try {
        KS_LOG_FN(KsLogLvl::Info) << ": Module will delete the existing VM: '" << id << "'" << std::endl;
        server_conf configuration;
        // Called without the server group lookup and with the last flag false.
        if (get_server_config(id, configuration, false, false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get VM configuration: '" << id << "'";
            return 6;
        }
        std::vector<std::string> data_volumes = configuration.attached_volumes;
        volume record;
        for (auto it = data_volumes.begin(); it != data_volumes.end(); ++it) {
            // record is reset for each volume so that fields from the previous lookup do not carry
            // over.
            record = volume{};
            if (get_volume_info(*it, record) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get information for volume: '" << *it << "'";
                return 6;
            }
            // bootable is compared as the text "true".
            if (record.bootable == "true") {
                // erase invalidates the iterator, so the loop must stop right here; only the first
                // bootable volume is set aside.
                data_volumes.erase(it);
                break;
            }
        }
        std::vector<volume_attachment_status> attachments;
        attachments.reserve(data_volumes.size());
        for (const auto& volume_id : data_volumes) attachments.push_back({volume_id, true});
        // The outcome of detaching and removing the data volumes is not checked; the server is
        // deleted either way.
        detach_and_remove_volumes(attachments, id);
        if (int rc = delete_server(id); rc != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to delete server: '" << id << "'";
            return rc;
        }
        // The boot volume is deleted only after the server is gone. A failure here is logged as a
        // warning, and the call still returns 0.
        if (!record.id.empty() && delete_volume(record.id) != 0) {
            KS_LOG_FN(KsLogLvl::Warning) << ": unable to delete boot volume '" << record.id << "'";
        }
        KS_LOG(KsLogLvl::Info) << "Server '" << id << "' is now deleted" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}
