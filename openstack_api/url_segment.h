#pragma once
// Ids that go into request paths.
#include <string>

namespace kestrel::openstack {

/// `text` percent-encoded as one path segment: everything but the RFC 3986
/// unreserved characters is escaped, so an id cannot add segments, a query
/// or a fragment to the URL. Service ids (UUIDs, names) come out unchanged.
[[nodiscard]] std::string url_segment(const std::string& text);

}  // namespace kestrel::openstack
