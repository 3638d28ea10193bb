#include "openstack_api/curl_trace.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <curl/curl.h>
#include <boost/algorithm/string/predicate.hpp>

namespace kestrel::openstack {

namespace {

constexpr std::array<std::string_view, 4> secret_headers{"x-auth-token", "x-subject-token", "authorization",
                                                         "proxy-authorization"};

constexpr std::array<std::string_view, 6> secret_members{"adminPass",     "password", "admin_password",
                                                         "auth_password", "secret",   "private_key"};

// Index of the quote that closes the string literal opening at `open`, or npos.
std::size_t literal_end(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i;
    }
    return std::string_view::npos;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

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

// A scan rather than a parse: the answer keeps its layout, and an answer cut
// short by an error still has its secrets masked.
std::string mask_secret_members(std::string_view json) {
    std::string out;
    std::size_t copied = 0;  // json before this index is in `out`
    std::size_t at = 0;
    while ((at = json.find('"', at)) != std::string_view::npos) {
        const auto close = literal_end(json, at);
        if (close == std::string_view::npos) break;
        const auto name = json.substr(at + 1, close - at - 1);
        at = close + 1;
        const auto colon = skip_blanks(json, at);
        if (colon >= json.size() || json[colon] != ':') continue;  // a value, not a member name
        if (std::find(secret_members.begin(), secret_members.end(), name) == secret_members.end()) continue;
        const auto value = skip_blanks(json, colon + 1);
        if (value >= json.size() || json[value] != '"') continue;  // an object or null: nothing to hide
        out.append(json.substr(copied, value + 1 - copied)).append("XXX");
        const auto value_end = literal_end(json, value);
        if (value_end == std::string_view::npos) return out;  // cut short inside the secret
        copied = value_end;
        at = value_end + 1;
    }
    return out.append(json.substr(copied));
}

void enable_masked_trace(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &trace);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

}  // namespace kestrel::openstack
