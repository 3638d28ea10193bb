// Whole collections of the compute service: servers, flavors, key pairs,
// hypervisors and availability zones. The first four are paged by the
// service; every page is read.
#include <exception>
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

int curlAPI_base::get_server_list(std::vector<openstack_vm_info>& servers) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    try {
        const std::size_t before = servers.size();
        return read_pages(*this, get_compute_url() + "/servers/detail", false, signature, 2,
                          [&](const std::string& response, std::string& next) {
            json::value document;
            if (parse_result_string(response, document) != 0) return 2;
            const auto& top = document.get_object();
            if (top.empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected server list info";
                return 2;
            }
            for (const auto& member : top) {
                if (member.key() == "servers_links") {
                    if (int rc = read_links(member.value(), "servers_links", next, signature, 2); rc != 0) return rc;
                    continue;
                }
                if (member.key() != "servers") {
                    return report_error_member(*this, member.value(), signature,
                                               ": server returned not a 'servers' object", 6);
                }
                const auto* array = member.value().if_array();
                if (array == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of server objects";
                    return 2;
                }
                if (array->empty()) {
                    // The last page may be empty when the one before was full.
                    if (servers.size() == before) {
                        KS_LOG(KsLogLvl::Info) << signature << ": array of server objects is empty" << std::endl;
                    }
                    next.clear();
                    return 0;
                }
                for (const auto& element : *array) {
                    const auto* object = element.if_object();
                    if (object == nullptr) {
                        KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: server";
                        return 2;
                    }
                    if (object->empty()) {
                        KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected server info";
                        return 2;
                    }
                    openstack_vm_info server;
                    if (int rc = read_vm_info(*object, server, signature); rc != 0) return rc;
                    servers.push_back(std::move(server));
                }
            }
            return 0;
        });
    } catch (const boost::system::system_error& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return 2;
}

int curlAPI_base::get_flavor_list(std::vector<openstack_flavor>& flavors) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    try {
        const std::size_t before = flavors.size();
        return read_pages(*this, get_compute_url() + "/flavors/detail", false, signature, 2,
                          [&](const std::string& response, std::string& next) {
            if (http_code != 200) {
                KS_LOG(KsLogLvl::Error) << signature << ": unable to get flavors list, got http code: " << http_code
                                        << ", API response: " << as_quoted_single(response);
                return 2;
            }
            json::value document;
            if (parse_result_string(response, document) != 0) return 2;
            const auto& top = document.get_object();
            if (top.empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected flavor list info";
                return 2;
            }
            for (const auto& member : top) {
                if (member.key() == "flavors_links") {
                    if (int rc = read_links(member.value(), "flavors_links", next, signature, 2); rc != 0) return rc;
                    continue;
                }
                if (member.key() != "flavors") {
                    return report_error_member(*this, member.value(), signature,
                                               ": server returned not a 'flavors' object", 12);
                }
                const auto* array = member.value().if_array();
                if (array == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of flavor objects";
                    return 2;
                }
                if (array->empty()) {
                    if (flavors.size() == before) {
                        KS_LOG(KsLogLvl::Info) << signature << ": array of flavor objects is empty" << std::endl;
                    }
                    next.clear();
                    return 0;
                }
                for (const auto& element : *array) {
                    const auto* object = element.if_object();
                    if (object == nullptr) {
                        KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: flavor";
                        return 2;
                    }
                    if (object->empty()) {
                        KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected flavor info";
                        return 2;
                    }
                    flavors.push_back(read_flavor(*object));
                }
            }
            return 0;
        });
    } catch (const boost::system::system_error& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return 2;
}

int curlAPI_base::get_keypair_list(std::vector<openstack_key_pair>& pairs) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    try {
        return read_pages(*this, get_compute_url() + "/os-keypairs", false, signature, 2,
                          [&](const std::string& response, std::string& next) {
            if (http_code != 200) {
                KS_LOG(KsLogLvl::Error) << signature << ": unable to get keypair list, got http code: " << http_code
                                        << ", API response: " << response;
                return 2;
            }
            json::value document;
            if (parse_result_string(response, document) != 0) return 2;
            const auto& top = document.get_object();
            if (top.empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected keypair list info";
                return 2;
            }
            bool empty_page = false;
            for (const auto& member : top) {
                if (member.key() == "keypairs_links") {
                    if (int rc = read_links(member.value(), "keypairs_links", next, signature, 2); rc != 0) return rc;
                    continue;
                }
                if (member.key() != "keypairs") {
                    return report_error_member(*this, member.value(), signature,
                                               ": server returned not a 'keypairs' object", 7);
                }
                const auto* array = member.value().if_array();
                if (array == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of keypair objects";
                    return 2;
                }
                for (const auto& element : *array) {
                    const auto* object = element.if_object();
                    if (object == nullptr) {
                        KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: keypair";
                        return 2;
                    }
                    openstack_key_pair pair;
                    if (int rc = read_key_pair(*object, pair, signature); rc != 0) return rc;
                    pairs.push_back(std::move(pair));
                }
                empty_page = array->empty();
            }
            if (empty_page) next.clear();  // nothing more behind an empty page
            return 0;
        });
    } catch (const boost::system::system_error& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return 2;
}

int curlAPI_base::get_hypervisor_info(std::vector<openstack_hypervisor_info>& hypervisors) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    try {
        bool first_page = true;
        return read_pages(*this, get_compute_url() + "/os-hypervisors/detail", true, signature, 2,
                          [&](const std::string& response, std::string& next) {
            if (http_code != 200) {
                KS_LOG(KsLogLvl::Error) << signature << ": unable to get hypervisor info, got http code: " << http_code
                                        << ", API response: " << response;
                return 2;
            }
            json::value document;
            if (parse_result_string(response, document) != 0) return 2;
            const auto& top = document.get_object();
            if (top.empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected hypervisor list info";
                return 2;
            }
            const bool first = std::exchange(first_page, false);
            for (const auto& member : top) {
                if (member.key() == "hypervisors_links") {
                    if (int rc = read_links(member.value(), "hypervisors_links", next, signature, 2); rc != 0) return rc;
                    continue;
                }
                const auto* array = member.value().if_array();
                if (array == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of hypervisor objects";
                    return 2;
                }
                if (array->empty()) {
                    if (!first) {  // the page after a full one may be empty
                        next.clear();
                        return 0;
                    }
                    KS_LOG(KsLogLvl::Error) << signature << ": array of hypervisors objects is empty";
                    return 1;
                }
                for (const auto& element : *array) {
                    const auto* object = element.if_object();
                    if (object == nullptr) {
                        KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: hypervisor";
                        return 2;
                    }
                    if (object->empty()) {
                        KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected hypervisor info";
                        return 2;
                    }
                    hypervisors.push_back(read_hypervisor(*object));
                }
            }
            return 0;
        });
    } catch (const boost::system::system_error& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return 2;
}

int curlAPI_base::get_available_availability_zone_names(std::vector<std::string>& names) noexcept {
    try {
        const std::string url = get_compute_url() + "/os-availability-zone";
        std::string response;
        if (process_curl_api_request(url, GET, response, "", false, true) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to process GET request to URL: " << as_quoted_single(url);
            return 2;
        }
        if (http_code != 200) {
            KS_LOG_FN(KsLogLvl::Error) << ": got unexpected http return code: " << http_code;
            return 2;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 2;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": availability zone main object is empty";
            return 2;
        }
        const auto* info = top.if_contains("availabilityZoneInfo");
        if (info == nullptr) {
            KS_LOG_FN(KsLogLvl::Error) << ": availabilityZoneInfo array does not exist";
            return 2;
        }
        const auto* zones = info->if_array();
        if (zones == nullptr) {
            KS_LOG_FN(KsLogLvl::Error) << ": availabilityZoneInfo array is not an array";
            return 2;
        }
        for (const auto& element : *zones) {
            const auto* zone = element.if_object();
            if (zone == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": internal availability zone is not an object";
                return 2;
            }
            const auto* name = zone->if_contains("zoneName");
            if (name == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": internal availability zone object doesn't have 'zoneName' attribute";
                return 2;
            }
            if (!name->is_string()) {
                KS_LOG_FN(KsLogLvl::Error) << ": availability zone name is not a string";
                return 2;
            }
            if (name->get_string().empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": internal availability zone name is empty";
                return 2;
            }
            const auto* state = zone->if_contains("zoneState");
            if (state == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": internal availability zone object doesn't have 'zoneState' attribute";
                return 2;
            }
            const auto* state_object = state->if_object();
            if (state_object == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": availability zone state is not an abject";
                return 2;
            }
            const auto* available = state_object->if_contains("available");
            if (available == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": availability zone state object doesn't have 'available' attribute";
                return 2;
            }
            if (!available->is_bool()) {
                KS_LOG_FN(KsLogLvl::Error) << ": zone state object available attribute is not a boolean";
                return 2;
            }
            if (available->get_bool()) names.emplace_back(name->get_string());
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 2;
}

}  // namespace kestrel::openstack
