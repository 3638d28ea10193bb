/*
 * Decides whether the client follows an HTTP redirect, and logs why when it does not. same_origin
 * parses both URLs with libcurl's URL API into scheme, host and port and compares them.
 * redirect_refusal applies its checks in a fixed order and returns the first reason that holds.
 * redirect_target reads the Location that libcurl resolved for a finished transfer.
 */
#include "openstack_api/redirect_policy.h"

#include <memory>

#include <curl/curl.h>
#include <boost/algorithm/string/predicate.hpp>

#include "logging/ks_log.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

struct Origin {
    std::string scheme, host, port;
};

// Copies one part of a parsed URL into `out` and frees libcurl's copy; a false return leaves `out`
// unchanged, for example when the URL has no such part.
bool read_part(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return false;
    out = text;
    curl_free(text);
    return true;
}

bool origin_of(const std::string& text, Origin& origin) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    return read_part(url.get(), CURLUPART_SCHEME, 0, origin.scheme) &&
           read_part(url.get(), CURLUPART_HOST, 0, origin.host) &&
           read_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port);
}

}  // namespace

bool same_origin(const std::string& from, const std::string& to) {
    Origin a;
    Origin b;
    if (!origin_of(from, a) || !origin_of(to, b)) return false;
    return boost::algorithm::iequals(a.scheme, b.scheme) && boost::algorithm::iequals(a.host, b.host) &&
           a.port == b.port;
}

// A request with credentials is refused for that reason even when the hop count or origin would
// also refuse it. The URLs are parsed only when the first two checks pass.
const char* redirect_refusal(bool carries_credentials, int hops, const std::string& from, const std::string& to) {
    if (carries_credentials) return "the request carries a token or a body";
    if (hops >= max_redirects) return "too many redirects";
    if (!same_origin(from, to)) return "another scheme, host or port";
    return nullptr;
}

std::string redirect_target(CURL* handle, long status) {
    if (status < 300 || status > 399) return {};
    const char* target = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) return {};
    return target;
}

void warn_redirect_refused(const char* signature, const std::string& target, const char* reason) {
    KS_LOG(KsLogLvl::Warning) << signature << ": the redirect to " << as_quoted_single(target)
                              << " is not followed: " << reason;
}

}  // namespace kestrel::openstack
