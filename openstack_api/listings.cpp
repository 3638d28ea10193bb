// Whole collections of the compute service: servers, flavors, key pairs,
// hypervisors and availability zones. The first four are paged by the
// service; every page is read.
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/pagination.h"
#include "utils/quoting.h"

namespace json = boost::json;

namespace kestrel::openstack {

namespace {

// A top-level member that is neither the collection nor its links: the
// service's error object. Always `failure`.
int report_error_member(curlAPI_base& client, const json::value& value, const char* signature,
                        const char* not_collection, int failure) {
    std::string code;
    std::string message;
    if (client.get_error_info(value, code, message) == 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": returned code: " << code << ", error message: " << message;
    } else {
        KS_LOG(KsLogLvl::Error) << signature << not_collection;
    }
    return failure;
}

// A non-negative integer that fits the field; other values leave it.
void read_count(const json::value& value, std::uint32_t& field) {
    if (value.is_uint64() && value.get_uint64() <= std::numeric_limits<std::uint32_t>::max()) {
        field = static_cast<std::uint32_t>(value.get_uint64());
    } else if (value.is_int64() && value.get_int64() >= 0 &&
               value.get_int64() <= std::numeric_limits<std::uint32_t>::max()) {
        field = static_cast<std::uint32_t>(value.get_int64());
    }
}

openstack_flavor read_flavor(const json::object& object) {
    openstack_flavor flavor;
    for (const auto& member : object) {
        const auto key = member.key();
        const auto& value = member.value();
        if (key == "id" || key == "name" || key == "description") {
            if (!value.is_string()) continue;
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

}  // namespace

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
                    for (const auto& field : *object) {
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
                                    if (const auto* addr = entry->if_contains("addr")) {
                                        server.addresses.emplace_back(addr->as_string());
                                    }
                                }
                            }
                        }
                    }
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
                    if (const auto* keypair = object->if_contains("keypair")) {
                        const auto* fields = keypair->if_object();
                        if (fields == nullptr) {
                            KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: keypair";
                            return 6;
                        }
                        if (const auto* name = fields->if_contains("name")) pair.name = json_text_unquoted(*name);
                        if (const auto* print = fields->if_contains("fingerprint")) {
                            pair.fingerprint = json_text_unquoted(*print);
                        }
                    }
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
                    openstack_hypervisor_info hypervisor;
                    for (const auto& field : *object) {
                        const auto key = field.key();
                        if (key == "hypervisor_hostname") hypervisor.hypervisor_hostname = json_text_unquoted(field.value());
                        else if (key == "hypervisor_type") hypervisor.hypervisor_type = json_text_unquoted(field.value());
                        else if (key == "host_ip") hypervisor.host_ip = json_text_unquoted(field.value());
                    }
                    hypervisors.push_back(std::move(hypervisor));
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
