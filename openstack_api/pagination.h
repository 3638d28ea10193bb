#pragma once
// Paged collections of the compute service: a full page carries a
// "<collection>_links" member whose "next" link names the following page.
// Server groups carry no links; they are paged by offset.
#include <cstddef>
#include <functional>
#include <string>

#include <boost/json/value.hpp>

namespace kestrel::openstack {

class curlAPI_base;

/// Reads one answer; sets the query of the next page (empty on the last one).
using PageReader = std::function<int(const std::string& response, std::string& next_query)>;

/// Pages in a row whose answer, its page links aside, repeats an earlier
/// one, after which a list that still names a next page is given up.
inline constexpr int pages_without_progress = 3;

/// GETs `url` (user token, or admin token when `admin`) and then every page
/// the answers lead to, handing each answer to `read_page`. 0, 2 for a failed
/// request, the reader's code, or `failure` when a next page repeats one
/// already asked for, or after pages_without_progress pages that bring
/// nothing new (a service that would otherwise be asked forever).
[[nodiscard]] int read_pages(curlAPI_base& client, const std::string& url, bool admin, const char* signature,
                             int failure, const PageReader& read_page);

/// next_page_query on a "<collection>_links" member named `name`. 0, or
/// `failure` when it is malformed (logged after `signature`).
[[nodiscard]] int read_links(const boost::json::value& links, const std::string& name, std::string& next,
                             const char* signature, int failure);

/// The query of the page that follows `read` items of a list paged by offset.
[[nodiscard]] std::string offset_query(std::size_t read);

/// Reads a links member. `query` receives the query string of its "next"
/// link (empty when there is none: the last page). Only the query is taken
/// from the link: the next page is asked at the configured endpoint, so the
/// token never goes to a host a response names. False when `links` is not an
/// array or the "next" href is not a string.
[[nodiscard]] bool next_page_query(const boost::json::value& links, std::string& query);

/// `url` with `query` appended ("?query"), or `url` when the query is empty.
[[nodiscard]] std::string with_query(const std::string& url, const std::string& query);

}  // namespace kestrel::openstack
