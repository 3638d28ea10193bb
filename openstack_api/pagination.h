#pragma once
// Paged collections of the compute service: a full page carries a
// "<collection>_links" member whose "next" link names the following page.
#include <string>

#include <boost/json/value.hpp>

namespace kestrel::openstack {

/// Reads a links member. `query` receives the query string of its "next"
/// link (empty when there is none: the last page). Only the query is taken
/// from the link: the next page is asked at the configured endpoint, so the
/// token never goes to a host a response names. False when `links` is not an
/// array or the "next" href is not a string.
[[nodiscard]] bool next_page_query(const boost::json::value& links, std::string& query);

/// `url` with `query` appended ("?query"), or `url` when the query is empty.
[[nodiscard]] std::string with_query(const std::string& url, const std::string& query);

}  // namespace kestrel::openstack
