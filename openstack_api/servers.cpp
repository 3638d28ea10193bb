// Single servers through the compute service: server groups, status and
// deletion.
#include <set>
#include <string>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/exchange.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/pagination.h"
#include "openstack_api/url_segment.h"
#include "utils/poll_wait.h"
#include "utils/quoting.h"

namespace json = boost::json;

namespace kestrel::openstack {

// Pages through the server groups looking for one whose members include server_id, and stores its
// id in group_id. Each page must be a 200 answer with a well-formed server_groups array, or the
// call returns 6. Ids seen across pages are kept in `read`, so a page that repeats an id stops the
// scan instead of looping. If no group holds the server, pages are read until one comes back
// empty, and group_id stays unchanged.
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
                // at throws when "id" or "members" is absent; the catches below turn that into 6.
                const auto& id = group->at("id");
                if (!id.is_string()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": server_group_id is not a string";
                    return 6;
                }
                if (id.get_string().empty()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": internal server group id is empty";
                    return 6;
                }
                // A repeated id means the offsets no longer advance, so reading on could revisit
                // the same groups forever.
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
                    if (member.get_string() == server_id) member_of = true;
                }
                // Returning with `next` left empty ends the paging at this page.
                if (member_of) {
                    group_id = std::string(id.get_string());
                    return 0;  // no next page
                }
            }
            // The next offset is the count of distinct ids read so far, for example 40 after two
            // pages of 20. An empty page leaves `next` empty, which ends the scan.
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

// With expected 0, the callback judges the status itself. A 404 carrying itemNotFound means the
// group is absent, and 200 with a server_group member means it exists. Anything else fails with
// 12, as does an empty answer object.
int curlAPI_base::does_server_group_exist(const std::string& group_id, bool& exists) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 12, [&] {
        const std::string url = get_compute_url() + "/os-server-groups/" + url_segment(group_id);
        const Exchange request{.signature = signature, .url = url, .expected = 0, .answer_failure = 12,
                               .thrown_failure = 12};
        return exchange(*this, request, document(12, [&](const json::object& top) {
            if (top.empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": server group main object is empty";
                return 12;
            }
            // A 404 without itemNotFound is not taken as absence, since the answer may come from
            // something other than the compute service's lookup.
            if (http_code == 404) {
                if (top.contains("itemNotFound")) {
                    KS_LOG(KsLogLvl::Warning) << signature << ": server server group " << as_quoted_single(group_id)
                                              << " does not exist";
                    exists = false;
                    return 0;
                }
                KS_LOG(KsLogLvl::Error) << signature << "Invalid reply for URL: " << as_quoted_single(url)
                                        << ", HTTP return code: " << http_code;
                return 12;
            }
            if (http_code == 200) {
                if (top.contains("server_group")) {
                    exists = true;
                    return 0;
                }
                KS_LOG(KsLogLvl::Error) << signature << ": server group internal object does not exist";
                return 12;
            }
            KS_LOG(KsLogLvl::Error) << signature << ": got unexpected HTTP return code: " << http_code;
            return 12;
        }));
    });
}

// A 404 answer, or an itemNotFound member in the body, sets status to "DELETED". Otherwise status
// takes the server's "status" member and stays unchanged without one. A "fault" object fills
// `error` through get_error_info.
int curlAPI_base::get_server_status(const std::string& id, std::string& status,
                                    openstack_server_error& error) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 2, [&] {
        Exchange request{.signature = signature,
                         .url = get_compute_url() + "/servers/" + url_segment(id),
                         .refused = ": unable to get server status, got http code: ",
                         .answer_failure = 7,
                         .thrown_failure = 2};
        request.on_not_found = [&status] {
            status = "DELETED";
            return 0;
        };
        return exchange(*this, request, document(7, [&](const json::object& top) {
            if (top.empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": server object is empty";
                return 7;
            }
            for (const auto& member : top) {
                if (member.key() == "itemNotFound") {
                    status = "DELETED";
                    continue;
                }
                if (member.key() != "server") continue;
                const auto* server = member.value().if_object();
                if (server == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object";
                    return 7;
                }
                if (server->empty()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json object is empty. Expected server info";
                    return 7;
                }
                for (const auto& field : *server) {
                    if (field.key() == "status") {
                        // as_string throws for a status that is not a string, which ends the call
                        // through the exception path.
                        status = std::string(field.value().as_string());
                    } else if (field.key() == "fault") {
                        if (!field.value().is_object()) {
                            KS_LOG(KsLogLvl::Error) << signature << ": 'fault' field found" << "but is is not an object";
                            return 7;
                        }
                        if (get_error_info(field.value(), error.code, error.message) != 0) {
                            KS_LOG(KsLogLvl::Error) << signature << ": unable to get 'fault' filed from server";
                            return 7;
                        }
                    }
                }
            }
            return 0;
        }));
    });
}

// Each key is removed with its own DELETE, and a 404 counts as done, so keys already missing are
// not an error. The first other failure stops the loop, leaving earlier keys removed.
int curlAPI_base::remove_server_metadata(const std::string& id, const std::vector<std::string>& keys) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        for (const auto& key : keys) {
            Exchange request{.signature = signature,
                             .url = get_compute_url() + "/servers/" + url_segment(id) + "/metadata/" + url_segment(key),
                             .method = DELETE,
                             .expected = 204,
                             .refused = ": unable to remove metadata item " + key + " of server " + id +
                                        ", got http code: "};
            // A key that is already absent is treated as removed.
            request.on_not_found = [] { return 0; };
            if (int rc = exchange(*this, request, no_body(*this, signature, 6, [] { return 0; })); rc != 0) return rc;
        }
        return 0;
    });
}

// Sends the DELETE, then polls get_server_status until it reports "DELETED". A failed status read
// or a timeout both return 7.
int curlAPI_base::delete_server(const std::string& id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        Exchange request{.signature = signature,
                         .url = get_compute_url() + "/servers/" + url_segment(id),
                         .method = DELETE,
                         .expected = 0};
        // A 404 also counts as deleted for the watch, because the server is gone either way.
        request.on_answer = [&](std::int64_t status) {
            if (watch != nullptr && ((status >= 200 && status < 300) || status == 404))
                watch->deleted(ObjectKind::server, id);
        };
        if (int rc = exchange(*this, request, no_body(*this, signature, 6, [] { return 0; })); rc != 0) return rc;
        std::string status;
        bool status_failed = false;
        // The first status read comes only after one poll interval following the DELETE.
        PollWait::sleep();
        const bool deleted = PollWait::until([&] {
            openstack_server_error error;
            if (get_server_status(id, status, error) != 0) {
                status_failed = true;
                // Returning true ends the polling. status_failed is checked first, so this stop is
                // not taken for a deletion.
                return true;
            }
            return status == "DELETED";
        });
        if (status_failed) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to get status of server: '" << id << "'";
            return 7;
        }
        if (!deleted) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to delete server '" << id << "'. Break by timeout "
                                    << PollWait::attempt_limit();
            return 7;
        }
        return 0;
    });
}

}  // namespace kestrel::openstack
