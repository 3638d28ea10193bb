#include "openstack_api/curl_trace.h"

#include <array>
#include <cstdio>

#include <curl/curl.h>
#include <boost/algorithm/string/predicate.hpp>

namespace kestrel::openstack {

namespace {

constexpr std::array<std::string_view, 4> secret_headers{"x-auth-token", "x-subject-token", "authorization",
                                                         "proxy-authorization"};

bool is_secret_header(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    for (const auto secret : secret_headers) {
        if (boost::algorithm::iequals(name, secret)) return true;
    }
    return false;
}

int trace(CURL*, curl_infotype type, char* data, size_t size, void*) {
    const char* prefix = nullptr;
    switch (type) {
        case CURLINFO_TEXT: prefix = "* "; break;
        case CURLINFO_HEADER_OUT: prefix = "> "; break;
        case CURLINFO_HEADER_IN: prefix = "< "; break;
        default: return 0;  // bodies and TLS records stay out of the trace
    }
    const std::string masked = mask_secret_headers(std::string_view(data, size));
    std::string out;
    std::string_view rest(masked);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        out.append(prefix).append(line);
        rest.remove_prefix(line.size());
    }
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    (void)std::fwrite(out.data(), 1, out.size(), stderr);  // a failed trace write has nowhere to go
    return 0;
}

}  // namespace

std::string mask_secret_headers(std::string_view headers) {
    std::string out;
    out.reserve(headers.size());
    while (!headers.empty()) {
        const auto end = headers.find('\n');
        std::string_view line = headers.substr(0, end == std::string_view::npos ? headers.size() : end + 1);
        headers.remove_prefix(line.size());
        if (!is_secret_header(line)) {
            out.append(line);
            continue;
        }
        out.append(line.substr(0, line.find(':') + 1)).append(" XXX");
        if (line.ends_with("\r\n")) out.append("\r\n");
        else if (line.ends_with('\n')) out.push_back('\n');
    }
    return out;
}

void enable_masked_trace(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &trace);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

}  // namespace kestrel::openstack
