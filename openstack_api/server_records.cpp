// Whole server records of the compute service: reading a configuration,
// creating a server from one and deleting a server with its volumes.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/exchange.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/record_readers.h"
#include "openstack_api/url_segment.h"
#include "utils/quoting.h"

namespace json = boost::json;
using kestrel::as_quoted_single;
using kestrel::openstack::add_string_in_quotes;
using kestrel::openstack::Exchange;
using kestrel::openstack::guarded;
using kestrel::openstack::json_string_literal;
using kestrel::openstack::Member;
using kestrel::openstack::openstack_key_pair;
using kestrel::openstack::url_segment;
using kestrel::openstack::volume_attachment_status;

namespace {

// A metadata value as recorded: JSON text that goes into the body unchanged.
// Text that is no single JSON value (a damaged or edited configuration file)
// is sent as a string instead, so it cannot change the body's structure.
std::string metadata_value(const std::string& text) {
    // The text is parsed only to learn whether it is one JSON value, and the result is discarded.
    // So `42` or `{"a":1}` pass unchanged, while `abc` is sent as the string "abc".
    boost::system::error_code error;
    (void)json::parse(text, error);
    return error ? json_string_literal(text) : text;
}

// The body of a server creation up to its scheduler hints: the recorded
// configuration with the chosen parameters, booting from `boot_volume_id`
// or, when the parameters name one, from an image.
std::string server_create_body(const std::string& boot_volume_id, const openstack_server_parameters& parameters,
                               const server_conf& configuration, const kestrel::openstack::ObjectWatch* watch) {
    // Fixed fragments with escaped values: byte for byte the text the
    // service has always been sent for ordinary names and ids.
    std::string body = "{\"server\": {\"name\": " + add_string_in_quotes(configuration.name);
    // A parameter left empty keeps the recorded value; the flavor below is chosen the same way.
    body += ", \"availability_zone\": " +
            add_string_in_quotes(parameters.availability_zone.empty() ? configuration.availability_zone
                                                                      : parameters.availability_zone);
    body += ", \"flavorRef\" : " +
            add_string_in_quotes(parameters.flavor.empty() ? configuration.flavor_id : parameters.flavor);
    // With no recorded key pair, the member is left out rather than sent empty.
    if (!configuration.key_name.empty()) body += ", \"key_name\" : " + add_string_in_quotes(configuration.key_name);
    body += ", \"security_groups\": [";
    // A comma goes before every element but the first, so an empty list gives [].
    for (std::size_t i = 0; i < configuration.security_groups.size(); ++i) {
        if (i != 0) body += ",";
        body += "{\"name\": " + add_string_in_quotes(configuration.security_groups[i]) + "}";
    }
    body += "], \"metadata\": {";
    // The recorded pairs, then the task's mark, which replaces recorded keys
    // of its own names.
    const kestrel::openstack::MetadataPairs none;
    // Without a watch the mark is empty, and every recorded pair is kept.
    const auto& mark = watch != nullptr ? watch->mark() : none;
    std::string pairs;
    // A recorded key that the mark also has is dropped here, so the body never holds one key
    // twice.
    for (const auto& item : configuration.metadata)
        if (std::none_of(mark.begin(), mark.end(), [&](const auto& m) { return m.first == item.first; }))
            pairs += ", " + add_string_in_quotes(item.first) + ": " + metadata_value(item.second);
    for (const auto& [key, value] : mark) pairs += ", " + json_string_literal(key) + ": " + json_string_literal(value);
    // Each pair was written with a leading ", ", and substr(2) removes only the first. For
    // example, `, "a": 1, "b": 2` becomes `"a": 1, "b": 2`.
    body += (pairs.empty() ? pairs : pairs.substr(2)) + "},";
    // A single network_id, with its optional fixed IP, takes precedence over the network_ids list.
    // With neither, the networks array is sent empty.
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
    // The volume boots with index 0 and survives the server's deletion. The final "}]}" closes the
    // server object but leaves the outer object open for create_server's scheduler hints.
    if (parameters.image_ref.empty()) {
        body += "\"block_device_mapping_v2\": [{\"uuid\": " + json_string_literal(boot_volume_id) +
                ", \"source_type\": \"volume\", \"destination_type\": \"volume\", \"boot_index\": 0, "
                "\"delete_on_termination\": false}]}";
        return body;
    }
    // From an image: the data volumes come with the server, none of them
    // boots. The compute service wants the image itself in the mapping too
    // (its local root disk, boot index 0) once the mapping is given.
    body += "\"imageRef\": " + json_string_literal(parameters.image_ref) +
            ", \"block_device_mapping_v2\": [{\"uuid\": " + json_string_literal(parameters.image_ref) +
            ", \"source_type\": \"image\", \"destination_type\": \"local\", \"boot_index\": 0, "
            "\"delete_on_termination\": true}";
    // Boot index -1 keeps each data volume from booting, and none is deleted with the server.
    for (std::size_t i = 0; i < parameters.data_volume_ids.size(); ++i) {
        body += ", {\"uuid\": " + json_string_literal(parameters.data_volume_ids[i]) +
                ", \"source_type\": \"volume\", \"destination_type\": \"volume\", \"boot_index\": -1, "
                "\"delete_on_termination\": false}";
    }
    body += "]}";
    return body;
}

}  // namespace

// Reads the "server" member with read_server, then the group id when asked, then the key pair's
// fingerprint. A failed group lookup fails the call with 6. A failed key-pair list is only logged,
// and the call still returns 0 without a fingerprint.
int curlAPI::get_server_config(const std::string& id, server_conf& configuration, bool with_server_group,
                               bool admin) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        const Exchange request{.signature = signature,
                               .url = get_compute_url() + "/servers/" + url_segment(id),
                               .admin = admin,
                               .refused = ": unable to get info for server: " + id + ", got http code: ",
                               .refused_failure = 6};
        bool key_pair = false;
        const Member server{"server", ": server object is empty", ": json value is not an object",
                            ": json object is empty. Expected server info"};
        const int rc = exchange(*this, request, member(*this, signature, 6, server, [&](const json::object& object) {
            // Noted while the object is at hand, because the fingerprint can only be fetched after
            // exchange returns.
            key_pair = kestrel::openstack::names_key_pair(object);
            return kestrel::openstack::read_server(object, id, configuration, signature);
        }));
        if (rc != 0) return rc;
        if (with_server_group && get_server_group_id(id, configuration.server_group_id) != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": Unable to get server group id for server: " << id;
            return 6;
        }
        // Looked up after reading: a reader makes no requests.
        if (key_pair) {
            std::vector<openstack_key_pair> pairs;
            if (get_keypair_list(pairs) != 0) {
                KS_LOG(KsLogLvl::Error) << signature << ": unable to get list of keypair";
            } else {
                (void)kestrel::openstack::find_fingerprint(pairs, configuration.key_name, configuration.key_fingerprint);
            }
        }
        return 0;
    });
}

// Every failure returns 7. On success the new server's id replaces configuration.id and is
// reported to the watch.
int curlAPI::create_server(const std::string& boot_volume_id, const openstack_server_parameters& parameters,
                           server_conf& configuration) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 7, [&] {
        std::string body = server_create_body(boot_volume_id, parameters, configuration, watch);
        // A failed existence check stops the creation. A group that does not exist only logs a
        // warning, and the server is created without hints.
        if (parameters.use_server_group && !parameters.server_group.empty()) {
            bool exists = false;
            if (does_server_group_exist(parameters.server_group, exists) != 0) {
                KS_LOG(KsLogLvl::Error) << signature << ": unable to check existance of server group: "
                                           << as_quoted_single(parameters.server_group);
                return 7;
            }
            if (exists) {
                body += ", \"OS-SCH-HNT:scheduler_hints\": { \"group\": " + json_string_literal(parameters.server_group) +
                        "}";
            } else {
                KS_LOG(KsLogLvl::Warning) << "VM will be restored out of server group: "
                                          << as_quoted_single(parameters.server_group) << " because it does not exist";
            }
        }
        // Closes the outer object that server_create_body left open.
        body += "}";
        using kestrel::openstack::ObjectKind;
        Exchange request{.signature = signature,
                         .url = get_compute_url() + "/servers",
                         .method = kestrel::openstack::POST,
                         .body = body,
                         .expected = 202,
                         .refused = ": unable to create a server, got http code: ",
                         .show_body = true,
                         .answer_failure = 7,
                         .thrown_failure = 7};
        // A 4xx answer tells the watch the service refused the server.
        request.on_answer = [&](std::int64_t status) {
            if (watch != nullptr && status >= 400 && status < 500) watch->refused(ObjectKind::server);
        };
        request.creates = ObjectKind::server;
        request.adopted = [&](const std::string& id) { configuration.id = id; };
        const Member created{"server", ": server object is empty", ": json value is not an object",
                             ": json object is empty. Expected server info", ": server returned not a 'server' object"};
        // When the watch's creating returns false, nothing is sent and the call fails with 7.
        if (watch != nullptr && !watch->creating(ObjectKind::server)) return 7;
        // A missing id counts as empty: the recorded id of the old server
        // must not pass for the new one.
        const int result = exchange(
            *this, request, created_id(*this, signature, 7, created, ": got empty ID of created server", configuration.id));
        // Only a successful creation reports its id to the watch.
        if (result == 0 && watch != nullptr) watch->created(ObjectKind::server, configuration.id);
        return result;
    });
}

// The first attached volume reported bootable is taken out of the list and kept in `record`. The
// remaining volumes are detached and removed before the server is deleted, and the boot volume is
// deleted last. Any exception is logged and gives 6.
int curlAPI::delete_server_full(const std::string& id) noexcept {
    try {
        KS_LOG_FN(KsLogLvl::Info) << ": Module will delete the existing VM: '" << id << "'" << std::endl;
        server_conf configuration;
        if (get_server_config(id, configuration, false, false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get VM configuration: '" << id << "'";
            return 6;
        }
        std::vector<std::string> data_volumes = configuration.attached_volumes;
        volume record;
        for (auto it = data_volumes.begin(); it != data_volumes.end(); ++it) {
            // Reset so that no field of the previous volume carries over into this one.
            record = volume{};
            if (get_volume_info(*it, record) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to get information for volume: '" << *it << "'";
                return 6;
            }
            if (record.bootable == "true") {
                // erase invalidates `it`, so the loop must stop right after it.
                data_volumes.erase(it);
                break;
            }
        }
        std::vector<volume_attachment_status> attachments;
        attachments.reserve(data_volumes.size());
        for (const auto& volume_id : data_volumes) attachments.push_back({volume_id, true});
        // Its outcome is not checked; the server is deleted whatever happens here.
        detach_and_remove_volumes(attachments, id);
        if (int rc = delete_server(id); rc != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to delete server: '" << id << "'";
            return rc;
        }
        // With no attached volumes, record.id is empty and nothing is deleted. A failed deletion
        // here only warns, and the call still returns 0.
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
