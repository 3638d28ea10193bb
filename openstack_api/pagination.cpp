#include "openstack_api/pagination.h"

namespace kestrel::openstack {

bool next_page_query(const boost::json::value& links, std::string& query) {
    query.clear();
    const auto* array = links.if_array();
    if (array == nullptr) return false;
    for (const auto& link : *array) {
        const auto* object = link.if_object();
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
    return true;
}

std::string with_query(const std::string& url, const std::string& query) {
    return query.empty() ? url : url + "?" + query;
}

}  // namespace kestrel::openstack
