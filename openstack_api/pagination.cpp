/*
 * Walks a paged list: read_pages GETs the configured url, hands each answer to a PageReader that
 * sets the next page's query (read_links and next_page_query pull it from a links member,
 * offset_query builds it for lists without links), and asks again with with_query until the reader
 * leaves the query empty. Only a link's query string is reused, so every page goes to the same
 * url. Two guards end a service that keeps naming pages: the set of queries already asked, and
 * hashes of answers stripped of their page links, counted against pages_without_progress.
 */
#include "openstack_api/pagination.h"

#include <functional>
#include <set>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

// `text` without any occurrence of `part`.
std::string without(std::string text, const std::string& part) {
    // An empty part would be found at every position and erase nothing, so the loop below would
    // never end.
    if (part.empty()) return text;
    // The search resumes at the erase point because the text after it has shifted left onto that
    // position.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
    return text;
}

}  // namespace

int read_pages(curlAPI_base& client, const std::string& url, bool admin, const char* signature, int failure,
               const PageReader& read_page) {
    // Queries asked so far; the first page's empty query is among them from the start.
    std::set<std::string> asked{""};
    // Answers already read, told apart without their page links: a service
    // that names a new next page for an empty page or for the same items
    // again would be asked forever.
    std::set<std::size_t> answers;
    int idle = 0;
    std::string query;
    for (;;) {
        std::string response;
        // A failed request ends the walk with 2; pages read before it have already gone to the
        // reader.
        if (client.process_curl_api_request(with_query(url, query), GET, response, "", admin, true) != 0) return 2;
        std::string next;
        if (int rc = read_page(response, next); rc != 0) return rc;
        if (next.empty()) return 0;
        // insert reports false for a query asked before, e.g. a third page whose next link names
        // the second page's query again.
        if (!asked.insert(next).second) {
            KS_LOG(KsLogLvl::Error) << signature << ": the next page link repeats a page already read: "
                                    << as_quoted_single(next);
            return failure;
        }
        // Both the current and the next query are cut out before hashing, so two answers that
        // differ only in their page links count as the same; a hash collision between different
        // answers also counts as no progress.
        if (answers.insert(std::hash<std::string>{}(without(without(response, next), query))).second) {
            // Only repeats in a row count: one new answer starts the count over, so the list is
            // given up on the third repeat after it.
            idle = 0;
        } else if (++idle >= pages_without_progress) {
            KS_LOG(KsLogLvl::Error) << signature << ": " << idle
                                    << " pages in a row brought nothing new, yet each names a next page: the list "
                                       "is given up at "
                                    << as_quoted_single(next);
            return failure;
        }
        // The next round asks with_query(url, next).
        query = std::move(next);
    }
}

int read_links(const boost::json::value& links, const std::string& name, std::string& next, const char* signature,
               int failure) {
    if (next_page_query(links, next)) return 0;
    KS_LOG(KsLogLvl::Error) << signature << ": " << as_quoted_single(name) << " is not an array of page links";
    return failure;
}

std::string offset_query(std::size_t read) { return "offset=" + std::to_string(read); }

bool next_page_query(const boost::json::value& links, std::string& query) {
    // Cleared first, so every false return and the no-next-link case leave the query empty.
    query.clear();
    const auto* array = links.if_array();
    if (array == nullptr) return false;
    for (const auto& link : *array) {
        const auto* object = link.if_object();
        // Elements that are not objects and links of another rel are skipped; the first "next"
        // link decides the result.
        if (object == nullptr) continue;
        const auto* rel = object->if_contains("rel");
        if (rel == nullptr || !rel->is_string() || rel->get_string() != "next") continue;
        const auto* href = object->if_contains("href");
        if (href == nullptr || !href->is_string()) return false;
        const std::string text(href->get_string());
        const auto mark = text.find('?');
        if (mark == std::string::npos) return false;  // a next page that cannot be asked for
        query = text.substr(mark + 1, text.find('#', mark) - mark - 1);
        return true;
    }
    // No "next" link marks the last page: true with an empty query.
    return true;
}

std::string with_query(const std::string& url, const std::string& query) {
    return query.empty() ? url : url + "?" + query;
}

}  // namespace kestrel::openstack
