/*
 * Sends the client's REST requests through libcurl and decides what happens after each answer.
 * process_curl_api_request drives a loop around send_once. It resends reads and deletes after a
 * lost connection, logs in once more after a 401, waits and resends on answers judged retryable,
 * and takes an object that a busy POST made anyway. send_once builds a fresh handle with headers,
 * method, common and TLS options, then runs perform for each permitted redirect. perform fills
 * response_buffer, http_code and connection_lost, and the loop reads these members after each
 * send.
 */
#include "openstack_api/curl_api.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string_view>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <curl/curl.h>

#include "logging/ks_log.h"
#include "openstack_api/curl_trace.h"
#include "openstack_api/marked_objects.h"
#include "openstack_api/redirect_policy.h"
#include "openstack_api/token_cache.h"
#include "utils/poll_wait.h"
#include "utils/shutdown.h"
#include "utils/time_stamps.h"

using kestrel::openstack::RequestType;

namespace {

// Frees the whole header chain when a HeaderList goes out of scope, including when append_header
// throws halfway through building it.
struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// On failure curl_slist_append returns null and leaves the old chain alone, so the throw still
// frees it. Releasing first keeps reset from freeing the chain that grown now heads, which is the
// same first node once the list is not empty.
void append_header(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::runtime_error("unable to build the request headers");
    (void)list.release();  // the list lives on, longer, in grown
    list.reset(grown);
}

}  // namespace

// Only a reference is stored, so later changes to the settings are seen by every following
// request.
curlAPI::curlAPI(const conf& settings_) : settings(settings_) {}

curlAPI::~curlAPI() = default;

std::string curlAPI::get_compute_url() const { return settings.compute_url; }

std::string curlAPI::get_volume_url() const { return settings.volume_url; }

std::string curlAPI::get_image_url() const { return settings.image_url; }

void curlAPI::set_common_options(CURL* handle, const std::string& url) {
    // The start of a request is a safe point: a pending shutdown cleans up
    // from here instead of sending it.
    kestrel::shutdown::safe_point();
    // For a POST, send_once calls abort_on_shutdown again with true afterwards, so that call has
    // to come after this one.
    kestrel::openstack::abort_on_shutdown(handle, false);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Redirects stay off: process_curl_api_request follows the few it may.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // write_data gets back the pointer given below, so it is cast to curlAPI_base*, the type that
    // callback works with.
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &curlAPI_base::write_data);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<curlAPI_base*>(this));
    // Both limits use the same value: with the default of 5, the connect and the whole transfer
    // each have 5 seconds.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(settings.timeout));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.timeout));
    if (settings.curl_verbose) kestrel::openstack::enable_masked_trace(handle);
}

bool curlAPI::set_streaming_options(CURL* handle, const std::string& url, const char* signature) {
    set_common_options(handle, url);
    // A copy of many gigabytes has no deadline of its own: a shutdown
    // cancels it, and a transfer that stalls for a minute ends.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 0L);
    // A transfer averaging under 1 byte per second for 60 seconds ends, so only one that has all
    // but stopped is cut off.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    return set_tls_options(handle, signature);
}

// The explicit switch-off wins over ca_info, and ca_info is checked on every call. For example, a
// configured bundle that has since been removed makes this return false, and send_once then
// returns 2 without sending.
bool curlAPI::set_tls_options(CURL* handle, const char* signature) {
    if (settings.ssl_verify_disabled) {
        // Said once per run: the operator chose this, but must not forget it.
        static std::atomic<bool> warned{false};
        // exchange returns the previous value, so exactly one caller sees false and logs, even
        // when several threads arrive together.
        if (!warned.exchange(true)) {
            KS_LOG(KsLogLvl::Warning) << "TLS verification is switched off by 'enable_ssl no': "
                                         "the certificate of the cloud is not checked";
        }
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
        return true;
    }
    if (settings.ca_info.empty()) return true;  // libcurl verifies against the system's store
    std::error_code error;
    // The error_code overload does not throw: an unreadable path such as a denied directory shows
    // up as an error here instead.
    const bool exists = std::filesystem::exists(settings.ca_info, error);
    if (error) {
        KS_LOG(KsLogLvl::Error) << signature << ": fs:" << error.message();
        return false;
    }
    if (!exists) {
        KS_LOG(KsLogLvl::Error) << signature << ": CA file " << settings.ca_info << " does not exist on Kestrel VM";
        return false;
    }
    curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_info.c_str());
    return true;
}

namespace {

// Used for log lines and the retry check; the return after the switch covers a value outside the
// four named ones.
const char* method_name(RequestType type) {
    switch (type) {
        case kestrel::openstack::GET: return "GET";
        case kestrel::openstack::POST: return "POST";
        case kestrel::openstack::DELETE: return "DELETE";
        case kestrel::openstack::PATCH: return "PATCH";
    }
    return "GET";
}

// Keeps the Retry-After value of the last answer on the handle.
std::size_t capture_retry_after(char* data, std::size_t size, std::size_t count, void* user) {
    auto& value = *static_cast<std::string*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) value.clear();
    constexpr std::string_view name = "retry-after:";
    // The name is lower case and each header character is lowered before comparing, so
    // "Retry-After:" matches. The kept value still has its leading space and line end, as in "
    // 5\r\n".
    if (line.size() > name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        value.assign(line.substr(name.size()));
    }
    // Returning any other count would make libcurl abort the transfer.
    return size * count;
}

}  // namespace

int curlAPI::catalog_endpoint(kestrel::openstack::Service service, std::string& url, std::string& error) {
    // Logs in only when there is no user token, so a token already held is reused with its
    // catalog.
    if (user_token.empty() && login(false) != 0) {
        error = "unable to log in to read the service catalog";
        return 2;
    }
    // The interface defaults to "public". find_endpoint returns an empty URL when nothing matches,
    // and that maps to 2.
    url = kestrel::openstack::find_endpoint(user_catalog, service, settings.interface, settings.region, error);
    return url.empty() ? 2 : 0;
}

void curlAPI::drop_token(bool admin) {
    (admin ? admin_token : user_token).clear();
    // Clearing only the member would let the next login take the same refused token back from the
    // cache.
    kestrel::openstack::TokenCache(settings, admin).drop();
}

// Returns send_once's non-zero result as is, or 0 once an answer arrived whatever its status; the
// status is left in http_code.
int curlAPI::process_curl_api_request(const std::string& url, RequestType type, std::string& response,
                                      const std::string& body, bool admin, bool authenticated) {
    drop_expiring_tokens(kestrel_common::get_currect_time_utc());
    // Reads and deletes may be sent again after a lost connection; a create
    // whose answer was lost may have happened, so it is not.
    const bool idempotent = type == kestrel::openstack::GET || type == kestrel::openstack::DELETE;
    bool renewed = false;
    // Every pass counts, including a renewal after a 401. With 3 attempts, connections lost on the
    // first two sends mean a third loss is thrown to the caller.
    for (int attempt = 1;; ++attempt) {
        std::string retry_after;
        try {
            if (const int result = send_once(url, type, response, body, admin, authenticated, retry_after,
                                                   __PRETTY_FUNCTION__);
                result != 0) {
                return result;
            }
        } catch (const std::runtime_error&) {
            // The exception is rethrown when an answer did come, when the request is a POST or
            // PATCH, or when the attempts are used up.
            if (!connection_lost || !idempotent || attempt >= retry_policy.attempts) throw;
            // There is no answer here, so no Retry-After is passed to retry_wait.
            const auto wait = kestrel::openstack::retry_wait(retry_policy, attempt, "");
            KS_LOG(KsLogLvl::Warning) << method_name(type) << " " << url << ": no answer, sent again in "
                                      << wait.count() << " ms";
            kestrel::PollWait::sleep(wait);
            continue;
        }
        // renewed limits this to one new login per call; a second 401 falls through to the retry
        // check.
        if (authenticated && http_code == 401 && !renewed) {
            // The token was revoked or expired early: one new login, one more try.
            renewed = true;
            KS_LOG(KsLogLvl::Info) << "The cloud refused the " << (admin ? "admin" : "user")
                                   << " token: logging in again" << std::endl;
            drop_token(admin);
            continue;
        }
        // Checking attempt first means the answer of the last allowed send is returned as it is.
        if (attempt < retry_policy.attempts &&
            kestrel::openstack::is_retryable_answer(static_cast<long>(http_code), method_name(type), url, response)) {
            const long busy = static_cast<long>(http_code);
            // On this path http_code still holds the busy status, and adopted_id holds the id of
            // the object that was made.
            if (type == kestrel::openstack::POST && (busy == 503 || busy == 429) && marked_create && watch != nullptr &&
                kestrel::openstack::find_made_anyway(*this, *marked_create, *watch, adopted_id)) {
                KS_LOG(KsLogLvl::Warning) << method_name(type) << " " << url << ": HTTP " << busy << ", yet "
                                          << kestrel::openstack::object_kind_word(*marked_create) << " '"
                                          << adopted_id << "' of this task was made: it is taken, not made again";
                return 0;
            }
            const auto wait = kestrel::openstack::retry_wait(retry_policy, attempt, retry_after);
            KS_LOG(KsLogLvl::Warning) << method_name(type) << " " << url << ": HTTP " << http_code
                                      << ", sent again in " << wait.count() << " ms";
            kestrel::PollWait::sleep(wait);
            continue;
        }
        return 0;
    }
}

int curlAPI::send_once(const std::string& url, RequestType type, std::string& response, const std::string& body,
                       bool admin, bool authenticated, std::string& retry_after, const char* signature) {
    connection_lost = false;
    // A new handle for every send, so no option from an earlier request carries over.
    curl_handle = kestrel::openstack::make_curl_handle();
    CURL* handle = curl_handle.get();

    HeaderList headers;
    if (authenticated) {
        std::string* token = admin ? &admin_token : &user_token;
        // A failed login leaves the token empty; the empty header then draws a 401, which leads to
        // the single renewal.
        if (token->empty()) (void)login(admin);  // a failed login shows as the service's 401
        append_header(headers, "X-Auth-Token: " + *token);
        append_header(headers, "Accept: application/json");
        append_header(headers, type == kestrel::openstack::PATCH
                                   ? "Content-Type: application/openstack-images-v2.1-json-patch"
                                   : "Content-Type: application/json");
        // Extra headers go only on authenticated requests; without authentication the list stays
        // null and libcurl sends none of its own.
        for (const auto& line : extra_headers) append_header(headers, line);
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &capture_retry_after);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &retry_after);

    switch (type) {
        case kestrel::openstack::GET:
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
            break;
        case kestrel::openstack::POST:
            // libcurl does not copy POSTFIELDS, so the body must stay unchanged until the
            // transfers below end. The size is given so that libcurl does not measure the string
            // itself.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
            break;
        case kestrel::openstack::PATCH:
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PATCH");
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
            break;
        case kestrel::openstack::DELETE:
            // An empty body with a size of 0 goes out under the DELETE verb instead of libcurl's
            // default POST.
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
            break;
    }
    set_common_options(handle, url);
    if (type == kestrel::openstack::POST) kestrel::openstack::abort_on_shutdown(handle, true);

    if (settings.curl_verbose) {
        KS_LOG(KsLogLvl::Info) << ": URL: " << url << std::endl;
        if (type == kestrel::openstack::POST) {
            KS_LOG(KsLogLvl::Info) << ": POST BODY: '" << body << "'" << std::endl;
        }
    }
    // Checked before anything is sent, so an unusable CA file costs no request.
    if (!set_tls_options(handle, signature)) return 2;

    // Only version discovery, which carries nothing, is redirected, and only
    // within the origin it asked: a token or a body never leaves for a host
    // an answer names.
    const bool may_follow = !authenticated && type == kestrel::openstack::GET;
    std::string current = url;
    // hops counts the redirects followed so far, for redirect_refusal. When a redirect is refused,
    // that redirect answer stays as the response and status.
    for (int hops = 0;; ++hops) {
        perform(handle);
        const std::string target = kestrel::openstack::redirect_target(handle, static_cast<long>(http_code));
        if (target.empty()) break;
        const char* refused = kestrel::openstack::redirect_refusal(!may_follow, hops, current, target);
        if (refused != nullptr) {
            kestrel::openstack::warn_redirect_refused(signature, target, refused);
            break;
        }
        current = target;
        curl_easy_setopt(handle, CURLOPT_URL, current.c_str());
        if (settings.curl_verbose) KS_LOG(KsLogLvl::Info) << ": URL: " << current << std::endl;
    }
    // The buffer is cleared after the move so that it is empty again, whatever state the move left
    // it in.
    response = std::move(response_buffer);
    response_buffer.clear();
    if (settings.curl_verbose) {
        KS_LOG(KsLogLvl::Info) << ": HTTP Code: " << http_code << ", Server response: '"
                               << kestrel::openstack::mask_secret_members(response) << "'" << std::endl;
    }
    return 0;
}

// Runs once per redirect hop, so each answer starts from an empty buffer, a status of 0 and no
// size overflow.
void curlAPI::perform(CURL* handle) {
    response_buffer.clear();
    response_too_large = false;
    http_code = 0;
    const CURLcode result = curl_easy_perform(handle);
    // A refused connection is not among them: nothing listens, and waiting
    // would only delay the usual message.
    connection_lost = result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR;
    if (result != CURLE_OK) {
        response_buffer.clear();
        // When the answer outgrew max_response_size during the transfer, the message names that
        // limit instead of libcurl's text.
        if (response_too_large) {
            throw std::runtime_error("response larger than " + std::to_string(max_response_size) + " bytes");
        }
        throw std::runtime_error(curl_easy_strerror(result));
    }
    long status = 0;
    // The status stays 0 when no HTTP status line was received.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    http_code = status;
}
