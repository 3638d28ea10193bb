/*
 * Flattens the token answer's service catalog into one entry per endpoint, and picks an endpoint
 * URL from those entries by service type, interface and region. It also converts the flat list to
 * and from a JSON array so a cached token can carry it. read_catalog and catalog_from_json both
 * build the ServiceCatalog vectors that find_endpoint searches. catalog_to_json writes the four
 * fields under the same names catalog_from_json reads, so a stored catalog reads back with the
 * same entries. Missing or wrongly typed JSON members read as empty strings rather than errors.
 */
#include "openstack_api/service_catalog.h"

#include <boost/json.hpp>

namespace kestrel::openstack {

namespace {

// Returns the member only when it exists and is a JSON string. An absent, null, numeric or other
// value yields an empty string, which the callers treat as missing.
std::string string_member(const boost::json::object& object, const char* name) {
    const auto* value = object.if_contains(name);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

// The returned references point at function-local statics, so they stay valid for the program's
// lifetime. Block storage lists two type names, which find_endpoint tries in order.
const std::vector<std::string>& service_type_names(Service service) {
    static const std::vector<std::string> compute{"compute"};
    static const std::vector<std::string> block_storage{"block-storage", "volumev3"};
    static const std::vector<std::string> image{"image"};
    switch (service) {
        case Service::compute: return compute;
        case Service::block_storage: return block_storage;
        case Service::image: return image;
    }
    // Reached only for a value outside the three enumerators, such as a cast integer; it falls
    // back to the compute names.
    return compute;
}

ServiceCatalog read_catalog(const boost::json::value& answer) {
    ServiceCatalog catalog;
    const auto* root = answer.if_object();
    // Each step tolerates a missing or wrongly typed node. An answer without token.catalog, such
    // as an unscoped token, returns the empty catalog rather than failing.
    const auto* token = root != nullptr ? root->if_contains("token") : nullptr;
    const auto* services = token != nullptr && token->is_object() ? token->get_object().if_contains("catalog") : nullptr;
    if (services == nullptr || !services->is_array()) return catalog;
    for (const auto& service : services->get_array()) {
        if (!service.is_object()) continue;
        const std::string type = string_member(service.get_object(), "type");
        const auto* endpoints = service.get_object().if_contains("endpoints");
        // A service without a string type or an endpoints array contributes nothing, and its
        // siblings are still read.
        if (type.empty() || endpoints == nullptr || !endpoints->is_array()) continue;
        for (const auto& endpoint : endpoints->get_array()) {
            if (!endpoint.is_object()) continue;
            const auto& fields = endpoint.get_object();
            // Each endpoint is copied with its service's type, so a service with three endpoints
            // yields three entries sharing one type string.
            CatalogEndpoint entry{type, string_member(fields, "interface"), string_member(fields, "region_id"),
                                  string_member(fields, "url")};
            // Falls back to the older "region" member only when region_id is absent or not a
            // string.
            if (entry.region.empty()) entry.region = string_member(fields, "region");
            // Entries without a URL are dropped, since find_endpoint could not return them.
            if (!entry.url.empty()) catalog.push_back(std::move(entry));
        }
    }
    return catalog;
}

std::string find_endpoint(const ServiceCatalog& catalog, Service service, std::string interface,
                          const std::string& region, std::string& error) {
    // Example: "publicURL" becomes "public", while "public" is left as it is.
    if (interface.ends_with("URL")) interface.resize(interface.size() - 3);  // keystoneauth's "publicURL"
    const auto& names = service_type_names(service);
    // Type names form the outer loop, so for block storage any "block-storage" entry wins over a
    // "volumev3" entry even if that one comes first in the catalog. Within one type, catalog order
    // decides.
    for (const auto& name : names) {
        for (const auto& entry : catalog) {
            if (entry.type != name || entry.interface != interface) continue;
            // An empty region matches every entry, including entries with no region.
            if (!region.empty() && entry.region != region) continue;
            std::string url = entry.url;
            while (!url.empty() && url.back() == '/') url.pop_back();
            return url;
        }
    }
    std::string types;
    // Example: block storage yields "block-storage or volumev3".
    for (const auto& name : names) types += (types.empty() ? "" : " or ") + name;
    error = "the catalog has no endpoint of service type " + types + " with interface " + interface + " in " +
            (region.empty() ? std::string("any region") : "region " + region);
    // The empty string is the failure signal, and error is written only on this path.
    return {};
}

boost::json::array catalog_to_json(const ServiceCatalog& catalog) {
    boost::json::array out;
    for (const auto& entry : catalog) {
        out.push_back(boost::json::object{
            {"type", entry.type}, {"interface", entry.interface}, {"region", entry.region}, {"url", entry.url}});
    }
    return out;
}

ServiceCatalog catalog_from_json(const boost::json::value& value) {
    ServiceCatalog catalog;
    // Anything but an array yields an empty catalog. Unlike read_catalog, entries here are kept
    // even when their url is empty.
    if (!value.is_array()) return catalog;
    for (const auto& item : value.get_array()) {
        if (!item.is_object()) continue;
        const auto& fields = item.get_object();
        catalog.push_back({string_member(fields, "type"), string_member(fields, "interface"),
                           string_member(fields, "region"), string_member(fields, "url")});
    }
    return catalog;
}

}  // namespace kestrel::openstack
