// Whole collections of the compute service: servers, flavors, key pairs,
// hypervisors and availability zones. The first four are paged by the
// service; every page is read.
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/exchange.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/pagination.h"
#include "openstack_api/record_readers.h"
#include "utils/quoting.h"

namespace json = boost::json;

namespace kestrel::openstack {

namespace {

// How the members of one page of a linked collection are told apart.
struct Page {
    const char* name;       ///< the collection: "servers"
    const char* links;      ///< its links: "servers_links"
    const char* empty_top;  ///< logged for an empty answer
    const char* not_array;  ///< logged when the collection is no array
    /// Any other member is the service's error object, reported, or this
    /// text, and `error_failure`; null: every other member is a collection.
    const char* not_named;
    // What report_error_member returns for an unexpected member: 6 for servers, 12 for flavors, 7
    // for key pairs. It is unused when not_named is null.
    int error_failure;
};

// The members of one page in document order: the links into `next`, the
// collection to `read_array`, which sets `stop` when the walk ends on this
// page (then `next` is cleared). 0, 2 or the failure of a member.
int read_page(curlAPI_base& client, const std::string& response, const Page& page, const char* signature,
              std::string& next, const std::function<int(const json::array&, bool& stop)>& read_array) {
    json::value document;
    // A failed parse, or an answer that is not an object, gives 2; parse_result_string has logged
    // it already.
    if (parse_result_string(response, document) != 0) return 2;
    // parse_result_string returns 0 only for an object, so get_object cannot throw here.
    const auto& top = document.get_object();
    if (top.empty()) {
        KS_LOG(KsLogLvl::Error) << signature << page.empty_top;
        return 2;
    }
    for (const auto& member : top) {
        if (member.key() == page.links) {
            // The loop goes on past a collection that did not stop, so a links member placed after
            // the collection still sets next.
            if (int rc = read_links(member.value(), page.links, next, signature, 2); rc != 0) return rc;
            continue;
        }
        // With not_named set, the first member that is neither the links nor the collection ends
        // the page with report_error_member's result. With it null, such a member is read as
        // another collection.
        if (page.not_named != nullptr && member.key() != page.name) {
            return report_error_member(client, member.value(), signature, page.not_named, page.error_failure);
        }
        const auto* array = member.value().if_array();
        if (array == nullptr) {
            KS_LOG(KsLogLvl::Error) << signature << page.not_array;
            return 2;
        }
        bool stop = false;
        // A failure or a stop ends the page at once. A stop also clears next, even when a links
        // member earlier in the document had set it.
        if (int rc = read_array(*array, stop); rc != 0 || stop) {
            if (stop) next.clear();
            return rc;
        }
    }
    // A page with only links, or whose collection did not stop, gives 0 and keeps whatever next
    // was read.
    return 0;
}

// Every element of a collection: an object, non-empty unless `empty_object`
// is null, handed to `read`. 0, 2 or the reader's failure.
int read_elements(const json::array& array, const char* signature, const char* not_object, const char* empty_object,
                  const std::function<int(const json::object&)>& read) {
    // Stops at the first non-object, at the first empty object (when checked), or at the first
    // failure of the reader. Elements read before that stay read, so the callers' vectors keep
    // their earlier entries.
    for (const auto& element : array) {
        const auto* object = element.if_object();
        if (object == nullptr) {
            KS_LOG(KsLogLvl::Error) << signature << not_object;
            return 2;
        }
        if (empty_object != nullptr && object->empty()) {
            KS_LOG(KsLogLvl::Error) << signature << empty_object;
            return 2;
        }
        if (int rc = read(*object); rc != 0) return rc;
    }
    return 0;
}

// A refused page: its status and body logged.
int refused_page(const curlAPI_base& client, const char* signature, const char* what, const std::string& response) {
    // The status of the refused page is the client's http_code, logged after what, and the result
    // is always 2.
    KS_LOG(KsLogLvl::Error) << signature << what << client.http_code << ", API response: " << response;
    return 2;
}

}  // namespace

int curlAPI_base::get_server_list(std::vector<openstack_vm_info>& servers) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    const Page page{"servers", "servers_links", ": json object value is empty. Expected server list info",
                    ": json is not an array of server objects", ": server returned not a 'servers' object", 6};
    return guarded(signature, 2, [&] {
        // The size before the walk tells an empty list from an empty trailing page. If servers
        // already holds 3 entries and the first page is empty, the size is still 3 and the info
        // line is logged; after a page that added servers, the empty page ends the walk silently.
        const std::size_t before = servers.size();
        return read_pages(*this, get_compute_url() + "/servers/detail", false, signature, 2,
                          [&](const std::string& response, std::string& next) {
            return read_page(*this, response, page, signature, next, [&](const json::array& array, bool& stop) {
                // The last page may be empty when the one before was full.
                if (array.empty()) {
                    if (servers.size() == before) {
                        KS_LOG(KsLogLvl::Info) << signature << ": array of server objects is empty" << std::endl;
                    }
                    // An empty page ends the walk without error, whichever page it is.
                    stop = true;
                    return 0;
                }
                return read_elements(array, signature, ": json value is not an object: server",
                                     ": json object value is empty. Expected server info", [&](const json::object& object) {
                    openstack_vm_info server;
                    // A server that read_vm_info rejects fails the whole listing with its code.
                    // Servers pushed before it stay in the vector.
                    if (int rc = read_vm_info(object, server, signature); rc != 0) return rc;
                    servers.push_back(std::move(server));
                    return 0;
                });
            });
        });
    });
}

int curlAPI_base::get_flavor_list(std::vector<openstack_flavor>& flavors) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    const Page page{"flavors", "flavors_links", ": json object value is empty. Expected flavor list info",
                    ": json is not an array of flavor objects", ": server returned not a 'flavors' object", 12};
    return guarded(signature, 2, [&] {
        const std::size_t before = flavors.size();
        return read_pages(*this, get_compute_url() + "/flavors/detail", false, signature, 2,
                          [&](const std::string& response, std::string& next) {
            // Flavors check the status of each page before parsing it; any status other than 200
            // logs the body and gives 2.
            if (http_code != 200) {
                // Here the body is quoted by as_quoted_single before it is logged; the key pair
                // and hypervisor listings log it raw.
                return refused_page(*this, signature, ": unable to get flavors list, got http code: ",
                                    as_quoted_single(response));
            }
            return read_page(*this, response, page, signature, next, [&](const json::array& array, bool& stop) {
                if (array.empty()) {
                    // The same check against the size before the walk as for servers: only an
                    // empty list with no earlier flavors is logged.
                    if (flavors.size() == before) {
                        KS_LOG(KsLogLvl::Info) << signature << ": array of flavor objects is empty" << std::endl;
                    }
                    stop = true;
                    return 0;
                }
                return read_elements(array, signature, ": json value is not an object: flavor",
                                     ": json object value is empty. Expected flavor info", [&](const json::object& object) {
                    // read_flavor returns the record directly, so an element that is an object is
                    // never rejected at this step.
                    flavors.push_back(read_flavor(object));
                    return 0;
                });
            });
        });
    });
}

int curlAPI_base::get_keypair_list(std::vector<openstack_key_pair>& pairs) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    const Page page{"keypairs", "keypairs_links", ": json object value is empty. Expected keypair list info",
                    ": json is not an array of keypair objects", ": server returned not a 'keypairs' object", 7};
    return guarded(signature, 2, [&] {
        return read_pages(*this, get_compute_url() + "/os-keypairs", false, signature, 2,
                          [&](const std::string& response, std::string& next) {
            if (http_code != 200) {
                return refused_page(*this, signature, ": unable to get keypair list, got http code: ", response);
            }
            // Key pairs do not set stop. The emptiness of the page is noted here, and next is
            // cleared after read_page returns.
            bool empty_page = false;
            const int rc = read_page(*this, response, page, signature, next, [&](const json::array& array, bool&) {
                empty_page = array.empty();
                // empty_object is null, so empty key pair objects are not rejected here and reach
                // read_key_pair.
                return read_elements(array, signature, ": json value is not an object: keypair", nullptr,
                                     [&](const json::object& object) {
                    openstack_key_pair pair;
                    if (int failure = read_key_pair(object, pair, signature); failure != 0) return failure;
                    pairs.push_back(std::move(pair));
                    return 0;
                });
            });
            if (rc == 0 && empty_page) next.clear();  // nothing more behind an empty page
            return rc;
        });
    });
}

int curlAPI_base::get_hypervisor_info(std::vector<openstack_hypervisor_info>& hypervisors) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    // not_named is null, so every member other than the links is read as a hypervisor array, and
    // error_failure is never used.
    const Page page{"hypervisors", "hypervisors_links", ": json object value is empty. Expected hypervisor list info",
                    ": json is not an array of hypervisor objects", nullptr, 0};
    return guarded(signature, 2, [&] {
        bool first_page = true;
        return read_pages(*this, get_compute_url() + "/os-hypervisors/detail", true, signature, 2,
                          [&](const std::string& response, std::string& next) {
            if (http_code != 200) {
                return refused_page(*this, signature, ": unable to get hypervisor info, got http code: ", response);
            }
            // std::exchange returns the flag and sets it to false, so only the first page that
            // passed the status check sees first as true.
            const bool first = std::exchange(first_page, false);
            return read_page(*this, response, page, signature, next, [&](const json::array& array, bool& stop) {
                // An empty first page means no hypervisors at all and fails with 1. An empty later
                // page only stops the walk.
                if (array.empty()) {
                    if (!first) {  // the page after a full one may be empty
                        stop = true;
                        return 0;
                    }
                    KS_LOG(KsLogLvl::Error) << signature << ": array of hypervisors objects is empty";
                    return 1;
                }
                return read_elements(array, signature, ": json value is not an object: hypervisor",
                                     ": json object value is empty. Expected hypervisor info",
                                     [&](const json::object& object) {
                    // read_hypervisor returns the record directly; each object element is appended
                    // in page order.
                    hypervisors.push_back(read_hypervisor(object));
                    return 0;
                });
            });
        });
    });
}

int curlAPI_base::get_available_availability_zone_names(std::vector<std::string>& names) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 2, [&] {
        // The URL is kept so the message for an unsent request can quote it.
        const std::string url = get_compute_url() + "/os-availability-zone";
        const Exchange request{.signature = signature,
                               .url = url,
                               .expected = 0,
                               .unsent = ": unable to process GET request to URL: " + as_quoted_single(url),
                               .answer_failure = 2,
                               .thrown_failure = 2};
        return exchange(*this, request, [&](const std::string& response) {
            // The callback checks the status itself: anything but 200 is logged and gives 2,
            // before the body is looked at.
            if (http_code != 200) {
                KS_LOG(KsLogLvl::Error) << signature << ": got unexpected http return code: " << http_code;
                return 2;
            }
            // document builds a reader from the object callback, and it is applied to response at
            // once. A body that is not a JSON object is handled by document with 2.
            return document(2, [&](const json::object& top) {
                if (top.empty()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": availability zone main object is empty";
                    return 2;
                }
                const auto* info = top.if_contains("availabilityZoneInfo");
                if (info == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": availabilityZoneInfo array does not exist";
                    return 2;
                }
                const auto* zones = info->if_array();
                if (zones == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": availabilityZoneInfo array is not an array";
                    return 2;
                }
                // Each zone must be well formed. The first malformed one makes the whole call 2,
                // though the names of valid zones before it are already in names.
                for (const auto& element : *zones) {
                    const auto* zone = element.if_object();
                    if (zone == nullptr) {
                        KS_LOG(KsLogLvl::Error) << signature << ": internal availability zone is not an object";
                        return 2;
                    }
                    const auto* name = zone->if_contains("zoneName");
                    if (name == nullptr) {
                        KS_LOG(KsLogLvl::Error)
                            << signature << ": internal availability zone object doesn't have 'zoneName' attribute";
                        return 2;
                    }
                    if (!name->is_string()) {
                        KS_LOG(KsLogLvl::Error) << signature << ": availability zone name is not a string";
                        return 2;
                    }
                    if (name->get_string().empty()) {
                        KS_LOG(KsLogLvl::Error) << signature << ": internal availability zone name is empty";
                        return 2;
                    }
                    const auto* state = zone->if_contains("zoneState");
                    if (state == nullptr) {
                        KS_LOG(KsLogLvl::Error)
                            << signature << ": internal availability zone object doesn't have 'zoneState' attribute";
                        return 2;
                    }
                    const auto* state_object = state->if_object();
                    if (state_object == nullptr) {
                        KS_LOG(KsLogLvl::Error) << signature << ": availability zone state is not an abject";
                        return 2;
                    }
                    const auto* available = state_object->if_contains("available");
                    if (available == nullptr) {
                        KS_LOG(KsLogLvl::Error)
                            << signature << ": availability zone state object doesn't have 'available' attribute";
                        return 2;
                    }
                    if (!available->is_bool()) {
                        KS_LOG(KsLogLvl::Error) << signature << ": zone state object available attribute is not a boolean";
                        return 2;
                    }
                    // Only zones whose zoneState.available is true are kept; unavailable zones
                    // pass every check but add nothing.
                    if (available->get_bool()) names.emplace_back(name->get_string());
                }
                return 0;
            })(response);
        });
    });
}

}  // namespace kestrel::openstack
