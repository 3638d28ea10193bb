#include "openstack_api/url_segment.h"

#include <memory>
#include <new>

#include <curl/curl.h>

namespace kestrel::openstack {

std::string url_segment(const std::string& text) {
    if (text.empty()) return text;
    // libcurl's escaper encodes exactly the reserved and non-ASCII bytes.
    const std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
    if (!escaped) throw std::bad_alloc();
    return escaped.get();
}

}  // namespace kestrel::openstack
