// Login at the identity service (Keystone v3), through the token cache.
#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/curl_trace.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/login_body.h"
#include "openstack_api/redirect_policy.h"
#include "openstack_api/token_answer.h"
#include "openstack_api/token_cache.h"
#include "utils/quoting.h"
#include "utils/time_stamps.h"

namespace {

// Collects the response headers and the value of X-Subject-Token. A status
// line starts a new response (after a redirect), which forgets the token.
struct HeaderCapture {
    std::string text;
    std::string subject_token;
    std::size_t limit = 0;
    bool too_large = false;
};

// libcurl calls this once per header line, CRLF included, for every response of the transfer,
// redirects too. Returning 0 instead of `bytes` makes libcurl abort the transfer with an error,
// and too_large lets login tell that abort from other failures. With limit 1000 and 990 bytes
// kept, a 20-byte line gives 1010 > 1000 and stops the transfer; the limit covers all headers
// together, not one line.
std::size_t capture_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& capture = *static_cast<HeaderCapture*>(user);
    const std::size_t bytes = size * count;
    if (capture.text.size() + bytes > capture.limit) {
        capture.too_large = true;
        return 0;
    }
    std::string_view line(data, bytes);
    capture.text.append(line);
    kestrel::openstack::read_token_header_line(line, capture.subject_token);
    return bytes;
}

// Lets a unique_ptr own a header list; curl_slist_free_all frees the head and every node appended
// behind it.
struct LoginHeadersDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Replaces every occurrence of `secret` (when not empty) by "XXX".
std::string masked(std::string text, const std::string& secret) {
    // `text` is taken by value, so the caller's string is left as it was.
    if (!secret.empty()) boost::algorithm::replace_all(text, secret, "XXX");
    return text;
}

}  // namespace

// Gets a token for the user (`admin` false) or admin account and stores token, expiry and service
// catalog in the matching members. A usable cached token skips the network; otherwise the
// credentials are posted and the token is read from the X-Subject-Token header of the answer.
// Returns 0 on success and 2 on any failure, thrown ones included.
int curlAPI::login(bool admin) {
    try {
        const kestrel::openstack::TokenCache cache(settings, admin);
        kestrel::openstack::CachedToken kept;
        if (cache.load(kestrel_common::get_currect_time_utc(), token_refresh_margin, kept)) {
            KS_LOG(KsLogLvl::Debug) << (admin ? "Admin" : "User") << " token taken from the token cache";
            (admin ? admin_token : user_token) = std::move(kept.token);
            (admin ? admin_token_expires : user_token_expires) = kept.expires;
            (admin ? admin_catalog : user_catalog) = std::move(kept.catalog);
            return 0;
        }
        const std::string body = kestrel::openstack::make_login_body(settings, admin);
        const std::string url = settings.identity_url + "/auth/tokens";

        // A handle of its own: login runs in the middle of another request,
        // whose handle must not inherit this POST and its header list.
        kestrel::openstack::CurlHandle owned = kestrel::openstack::make_curl_handle();
        CURL* handle = owned.get();
        std::unique_ptr<curl_slist, LoginHeadersDeleter> headers;
        // curl_slist_append returns the new head, or null while leaving the old list intact and
        // still owned. On success the old head is part of `grown`, so it is released rather than
        // reset, which would free nodes the new list still uses.
        for (const char* line : {"Accept: application/json", "Content-Type: application/json"}) {
            curl_slist* grown = curl_slist_append(headers.get(), line);
            if (grown == nullptr) throw std::runtime_error("unable to build the request headers");
            (void)headers.release();  // the list lives on, longer, in grown
            headers.reset(grown);
        }
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        // libcurl reads POSTFIELDS from `body` without copying it, so `body` and the header list
        // must live until curl_easy_perform returns; both stay in scope to the end of the try
        // block.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
        set_common_options(handle, url);

        if (settings.curl_verbose) {
            KS_LOG_FN(KsLogLvl::Info) << ": URL: " << url << std::endl;
            KS_LOG_FN(KsLogLvl::Info) << ": POST BODY: '"
                                      << kestrel::openstack::make_login_body_for_log(settings, admin) << "'" << std::endl;
        }
        if (!set_tls_options(handle, __PRETTY_FUNCTION__)) return 2;

        HeaderCapture capture;
        capture.limit = max_response_size;
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &capture_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &capture);
        // Reset so the answer, the overflow flag and the status reflect this request alone, not
        // the request the login runs within.
        response_buffer.clear();
        response_too_large = false;
        http_code = 0;
        const CURLcode result = curl_easy_perform(handle);
        // The answer is moved out and the member cleared again, because a moved-from string holds
        // an unspecified value.
        std::string answer = std::move(response_buffer);
        response_buffer.clear();
        if (result != CURLE_OK) {
            // Either overflow shows up as a libcurl write error; naming the size limit instead
            // says which failure it was.
            if (response_too_large || capture.too_large) {
                throw std::runtime_error("response larger than " + std::to_string(max_response_size) + " bytes");
            }
            throw std::runtime_error(curl_easy_strerror(result));
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        http_code = status;
        const std::string& token = capture.subject_token;
        // The password is posted to the configured identity service only.
        if (const auto target = kestrel::openstack::redirect_target(handle, status); !target.empty()) {
            kestrel::openstack::warn_redirect_refused(__PRETTY_FUNCTION__, target,
                                                      "the login carries the password or secret");
        }

        // The identity service answers a new token with 201. The logged text is masked with the
        // token, which may already have arrived in the headers even on this failure.
        if (http_code != 201) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get authentication token, got http code: " << http_code
                                       << ", response from the server: " << masked(capture.text + answer, token);
            return 2;
        }
        if (settings.curl_verbose) {
            // Secret members of the JSON answer are masked, as well as the token in the headers.
            KS_LOG_FN(KsLogLvl::Info) << ": HTTP Code: " << http_code << ", Server response: '"
                                      << masked(capture.text + kestrel::openstack::mask_secret_members(answer), token)
                                      << "'" << std::endl;
        }
        if (token.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": can't get token from the server response";
            return 2;
        }
        std::string expires_at;
        std::time_t expires = 0;
        if (kestrel::openstack::read_token_expiry(answer, __PRETTY_FUNCTION__, expires_at, expires) != 0) return 2;
        kestrel::openstack::CachedToken fresh{token, expires, {}};
        {
            boost::system::error_code error;
            // The non-throwing parse is used so that an unreadable catalog leaves `fresh.catalog`
            // empty instead of failing the login; parsing starts at the token object within the
            // answer.
            const auto document = boost::json::parse(answer.substr(answer.find("{\"token\":")), error);
            if (!error) fresh.catalog = kestrel::openstack::read_catalog(document);
        }
        // Stored before the catalog is moved out of `fresh`; the reverse order would cache an
        // empty catalog.
        cache.store(fresh);
        (admin ? admin_catalog : user_catalog) = std::move(fresh.catalog);
        if (admin) {
            admin_token = token;
            admin_token_expires = expires;
            KS_LOG(KsLogLvl::Debug) << "Admin token will expire at: " << expires_at;
        } else {
            user_token = token;
            user_token_expires = expires;
            KS_LOG(KsLogLvl::Debug) << "User token will expire at: " << expires_at;
        }
        return 0;
    } catch (const std::filesystem::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": fs:" << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 2;
}
