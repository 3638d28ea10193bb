// Networks through the compute proxy, and plain id lists of several kinds of
// objects for the restore choices.
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/exchange.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/pagination.h"
#include "openstack_api/record_readers.h"
#include "openstack_api/url_segment.h"
#include "utils/quoting.h"

namespace json = boost::json;

namespace kestrel::openstack {

namespace {

// The compute service pages server groups by "offset" (and "limit") and
// gives no next links; every other list names its next page in a link.
bool paged_by_offset(const std::string& array) { return array == "server_groups"; }

}  // namespace

// Lists networks through the compute service's os-networks and appends each one to `networks`.
// guarded and the Exchange fields give 12 for every kind of failure. The document callback gets
// the answer's top object and returns the result, so a read_network failure passes its own code
// through.
int curlAPI_base::get_network_list(std::vector<openstack_network>& networks) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 12, [&] {
        const Exchange request{.signature = signature,
                               .url = get_compute_url() + "/os-networks",
                               .refused = ": unable to get network list, got http code: ",
                               .unsent_failure = 12,
                               .refused_failure = 12,
                               .answer_failure = 12,
                               .thrown_failure = 12};
        return exchange(*this, request, document(12, [&](const json::object& top) {
            // An empty top object is an error rather than an empty list.
            if (top.empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected networks list info";
                return 12;
            }
            for (const auto& member : top) {
                // The first member with another key goes to report_error_member, and the call ends
                // with its result; networks read from members before it stay appended.
                if (member.key() != "networks") {
                    return report_error_member(*this, member.value(), signature,
                                               ": server returned not a 'network' object", 12);
                }
                const auto* array = member.value().if_array();
                if (array == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of network objects";
                    return 12;
                }
                for (const auto& element : *array) {
                    const auto* object = element.if_object();
                    if (object == nullptr) {
                        KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: network";
                        return 12;
                    }
                    openstack_network network;
                    if (int rc = read_network(*object, network, signature); rc != 0) return rc;
                    networks.push_back(std::move(network));
                }
            }
            return 0;
        }));
    });
}

// Reads every page of `array` under base/path and appends each element's `id_member` string to
// `ids`. When `extra_member` is set, it also appends that member's string to `extras`, so both
// grow in step and index i pairs them. Any element without a non-empty string id, or extra, ends
// the listing with 2 and keeps what was appended before. Returns 0 or 2.
int curlAPI_base::get_objects_ids(const std::string& path, const std::string& array, const std::string& base,
                                  std::vector<std::string>& ids, const std::string& extra_member,
                                  std::vector<std::string>& extras, const std::string& id_member) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    try {
        const std::string url = base + "/" + path;
        // Quoted once for the log messages below.
        const std::string a = as_quoted_single(array);
        const std::string i = as_quoted_single(id_member);
        const std::string e = as_quoted_single(extra_member);
        const std::string links_member = array + "_links";
        const bool by_offset = paged_by_offset(array);
        // Declared outside the page callback, so it collects ids over all pages of this call.
        std::set<std::string> read;  // ids of this listing, to see a service that ignores the offset
        return read_pages(*this, url, false, signature, 2, [&](const std::string& response, std::string& next) {
            if (http_code != 200) {
                KS_LOG(KsLogLvl::Error) << signature << ": got unexpected http return code: " << http_code
                                        << " for URL: " << as_quoted_single(url);
                return 2;
            }
            json::value document;
            if (parse_result_string(response, document) != 0) return 2;
            const auto& top = document.get_object();
            if (top.empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": " << a << " main object is empty";
                return 2;
            }
            const auto* member = top.if_contains(array);
            if (member == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": " << a << " array does not exists";
                return 2;
            }
            // A missing member or one that is not an array fails with 2, unlike an empty array,
            // which is a valid last page.
            const auto* elements = member->if_array();
            if (elements == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": " << a << " array is not an array";
                return 2;
            }
            for (const auto& element : *elements) {
                const auto* object = element.if_object();
                if (object == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": internal " << a << " is not an object";
                    return 2;
                }
                const auto* id = object->if_contains(id_member);
                if (id == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": " << a << " does not have " << i << " attribute";
                    return 2;
                }
                if (!id->is_string()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": " << a << " id is not a string";
                    return 2;
                }
                if (id->get_string().empty()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": internal " << a << " id is empty string";
                    return 2;
                }
                // Only for offset paging: a service that ignores the offset returns the same items
                // again, and without this check the walk would never end. If page one gives a and
                // b, the next request asks offset_query(2); a repeat of a then fails the emplace
                // and the call returns 2.
                if (by_offset && !read.emplace(id->get_string()).second) {
                    KS_LOG(KsLogLvl::Error) << signature << ": " << a << " page at "
                                            << as_quoted_single(offset_query(read.size()))
                                            << " repeats an id already read: " << as_quoted_single(id->get_string());
                    return 2;
                }
                ids.emplace_back(id->get_string());
                // Without an extra member the extra checks are skipped and `extras` is untouched.
                if (extra_member.empty()) continue;
                const auto* extra = object->if_contains(extra_member);
                if (extra == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": " << a << " does not have extra attribute: " << e;
                    return 2;
                }
                if (!extra->is_string()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": " << a << " extra field: " << e << " is not a string";
                    return 2;
                }
                if (extra->get_string().empty()) {
                    KS_LOG(KsLogLvl::Error) << signature << ": internal " << a << " extra field: " << e
                                            << " is empty string";
                    return 2;
                }
                extras.emplace_back(extra->get_string());
            }
            // For offset paging this is the only end of the walk, because the branch below always
            // sets a next offset.
            if (elements->empty()) return 0;  // nothing more behind an empty page
            if (by_offset) {
                // The next offset is the number of distinct ids read so far: after pages of 3 and
                // 2 items it is offset_query(5).
                next = offset_query(read.size());
                return 0;
            }
            const auto* links = top.if_contains(links_member);
            // A page without the links member is the last one.
            return links == nullptr ? 0 : read_links(*links, links_member, next, signature, 2);
        });
    } catch (const boost::system::system_error& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return 2;
}

// Builds "id(label)" strings: an id abc with label m1 gives "abc(m1)". They are appended to
// `output` only after the whole listing has succeeded, so a failure leaves `output` as it was.
int curlAPI_base::get_object_ids_labels(const std::string& path, const std::string& array, const std::string& base,
                                        const std::string& label_member, std::vector<std::string>& output) noexcept {
    try {
        std::vector<std::string> ids;
        std::vector<std::string> labels;
        if (get_objects_ids(path, array, base, ids, label_member, labels, "id") != 0) return 2;
        // Every element must have a non-empty label, so ids and labels come back with the same
        // length; the loop still stops at the shorter.
        for (std::size_t i = 0; i < ids.size() && i < labels.size(); ++i) {
            output.push_back(ids[i] + "(" + labels[i] + ")");
        }
        return 0;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 2;
}

int curlAPI_base::get_server_group_ids(std::vector<std::string>& ids) noexcept {
    // The empty extra member leaves `unused` untouched; it only fills the reference parameter.
    std::vector<std::string> unused;
    return get_objects_ids("os-server-groups", "server_groups", get_compute_url(), ids, "", unused, "id");
}

int curlAPI_base::get_network_ids(std::vector<std::string>& ids) noexcept {
    std::vector<std::string> unused;
    return get_objects_ids("os-networks", "networks", get_compute_url(), ids, "", unused, "id");
}

int curlAPI_base::get_volume_type_ids(std::vector<std::string>& ids) noexcept {
    std::vector<std::string> unused;
    return get_objects_ids("types", "volume_types", get_volume_url(), ids, "", unused, "id");
}

int curlAPI_base::get_image_ids(std::vector<std::string>& ids) noexcept {
    std::vector<std::string> unused;
    return get_objects_ids("images", "images", get_compute_url(), ids, "", unused, "id");
}

int curlAPI_base::get_server_iface_net_ids(const std::string& server_id, std::vector<std::string>& ids) noexcept {
    std::vector<std::string> unused;
    // The server id goes through url_segment before it becomes a path segment. The ids read are
    // the interfaces' net_id values, one per interface, and repeats are not removed.
    return get_objects_ids("servers/" + url_segment(server_id) + "/os-interface", "interfaceAttachments",
                           get_compute_url(), ids, "", unused, "net_id");
}

int curlAPI_base::get_flavor_ids_labels(std::vector<std::string>& labels) noexcept {
    // Labels come from each flavor's "name" member, which must be a non-empty string.
    return get_object_ids_labels("flavors", "flavors", get_compute_url(), "name", labels);
}

int curlAPI_base::get_volume_type_ids_labels(std::vector<std::string>& labels) noexcept {
    return get_object_ids_labels("types", "volume_types", get_volume_url(), "name", labels);
}

int curlAPI_base::get_server_group_ids_labels(std::vector<std::string>& labels) noexcept {
    return get_object_ids_labels("os-server-groups", "server_groups", get_compute_url(), "name", labels);
}

}  // namespace kestrel::openstack
