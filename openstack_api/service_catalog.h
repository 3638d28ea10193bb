#pragma once
// The service catalog of a token answer and the choice of an endpoint from
// it: by service type (with the official aliases), interface and region, as
// the OpenStack SDK and keystoneauth choose.
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace kestrel::openstack {

/// One endpoint of the catalog, flattened.
struct CatalogEndpoint {
    std::string type;       ///< service type as the catalog names it ("volumev3")
    std::string interface;  ///< "public", "internal" or "admin"
    std::string region;     ///< region_id, or the older "region" when absent
    std::string url;
};
using ServiceCatalog = std::vector<CatalogEndpoint>;

/// The services the module uses.
enum class Service { compute, block_storage, image };

/// Service types that name `service`, the preferred first
/// ("block-storage", "volumev3").
[[nodiscard]] const std::vector<std::string>& service_type_names(Service service);

/// Reads the "catalog" of the token object of a token answer (the document
/// with the top-level "token"); entries without a string type or url are
/// skipped. An unscoped token has no catalog: empty then.
[[nodiscard]] ServiceCatalog read_catalog(const boost::json::value& answer);

/// The URL (without a trailing slash) of the first endpoint of `service`,
/// trying its type names in order, with `interface` ("publicURL" reads as
/// "public") and, unless `region` is empty, that region. Empty and `error`
/// naming the types, interface and region looked for when there is none.
[[nodiscard]] std::string find_endpoint(const ServiceCatalog& catalog, Service service, std::string interface,
                                        const std::string& region, std::string& error);

/// The catalog as JSON and back, for the token cache.
[[nodiscard]] boost::json::array catalog_to_json(const ServiceCatalog& catalog);
[[nodiscard]] ServiceCatalog catalog_from_json(const boost::json::value& value);

}  // namespace kestrel::openstack
