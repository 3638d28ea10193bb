// Ids in request paths and the next-page links of paged lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/pagination.h"
#include "openstack_api/url_segment.h"

namespace {

using kestrel::openstack::next_page_query;
using kestrel::openstack::url_segment;

// Characters of the ids in the first two rows (letters, digits, '-', '_', '.', '~') pass
// unchanged. '/', '?', '=', '#', space and '%' become %2F, %3F, %3D, %23, %20 and %25. An empty id
// gives an empty segment.
TEST(UrlSegment, KeepsServiceIdsAndEscapesEverythingThatLeavesTheSegment) {
    struct Case {
        std::string id;
        std::string segment;
    };
    const std::vector<Case> cases{
        {"0e44cc9c-e052-415d-afbf-469b0d384170", "0e44cc9c-e052-415d-afbf-469b0d384170"},
        {"default-key_1.pub~", "default-key_1.pub~"},
        {"../admin", "..%2Fadmin"},
        {"x?all_tenants=1#f", "x%3Fall_tenants%3D1%23f"},
        {"a b%", "a%20b%25"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_segment(c.id), c.segment) << c.id;
}

// Only the href of the entry with rel "next" counts; other entries, including a non-object 5, are
// skipped. Its query is taken without host, path or "#fragment". No next entry means a last page:
// true with an empty query. A non-array, a non-string href or an href without '?' returns false.
TEST(NextPageQuery, TakesOnlyTheQueryOfTheNextLink) {
    struct Case {
        const char* what;
        std::string links;
        bool ok;
        std::string query;
    };
    const std::vector<Case> cases{
        {"next", R"([{"href": "http://other.example:8774/v2.1/servers/detail?limit=2&marker=m", "rel": "next"}])", true,
         "limit=2&marker=m"},
        {"next after others, fragment dropped",
         R"([{"rel": "self", "href": "x"}, 5, {"rel": "next", "href": "/s?marker=m#top"}])", true, "marker=m"},
        {"no next: last page", R"([{"rel": "prev", "href": "/s?marker=a"}])", true, ""},
        {"empty", "[]", true, ""},
        {"no array", R"({"rel": "next"})", false, ""},
        {"href no string", R"([{"rel": "next", "href": 1}])", false, ""},
        {"href without query", R"([{"rel": "next", "href": "http://x/servers/detail"}])", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeded with "stale" so the ok rows prove the query is overwritten, even with "" on a
        // last page. After a false return it is not checked.
        std::string query = "stale";
        EXPECT_EQ(next_page_query(boost::json::parse(c.links), query), c.ok);
        if (c.ok) {
            EXPECT_EQ(query, c.query);
        }
    }
}

}  // namespace
