/*
 * Implements the shared, non-operation parts of the OpenStack REST client: ownership of libcurl
 * easy handles, a progress callback that lets a shutdown abort a transfer, the size-bounded write
 * callback that collects response bodies, dropping of tokens near expiry, and reading of error
 * objects. libcurl gets write_data with the client as its user pointer. write_data forwards each
 * chunk to write_function, which fills response_buffer and sets response_too_large when the limit
 * would be passed. The error helpers log, never throw, and report through return codes (0 or 6).
 */
#include "openstack_api/curl_api_base.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include <curl/curl.h>
#include <boost/system/system_error.hpp>

#include "logging/ks_log.h"
#include "openstack_api/exchange.h"
#include "openstack_api/json_helpers.h"
#include "utils/shutdown.h"

namespace kestrel::openstack {

void CurlHandleDeleter::operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }

CurlHandle make_curl_handle() {
    CurlHandle handle(curl_easy_init());
    // curl_easy_init returns null when libcurl cannot allocate a handle, so the empty unique_ptr
    // is turned into an exception here.
    if (!handle) throw std::runtime_error("unable to create a libcurl easy handle");
    return handle;
}

namespace {

// Called by libcurl about once a second and on every network event; a
// non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int abort_transfer(void* creating, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // The user pointer is non-null only for creates, which lets shutdown::interrupting treat a
    // create differently from other transfers.
    return kestrel::shutdown::interrupting(creating != nullptr) ? 1 : 0;
}

}  // namespace

void abort_on_shutdown(CURL* handle, bool creating) {
    // Only the address of create_tag is used, as a non-null marker for creates; its value is never
    // read.
    static int create_tag = 0;
    // libcurl calls the xferinfo callback only when NOPROGRESS is 0, so without this line a
    // shutdown could not abort the transfer.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &abort_transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, creating ? static_cast<void*>(&create_tag) : nullptr);
}

// A handle that cannot be made now is retried by the first request, which
// throws then; a constructor that throws would leave callers nothing to log.
curlAPI_base::curlAPI_base() : curl_handle(curl_easy_init()) {}

curlAPI_base::~curlAPI_base() = default;

std::string curlAPI_base::get_network_url() const { return {}; }

std::string curlAPI_base::get_image_url() const { return {}; }

std::size_t curlAPI_base::write_data(void* ptr, std::size_t size, std::size_t nmemb, void* userp) {
    return static_cast<curlAPI_base*>(userp)->write_function(ptr, size, nmemb);
}

std::size_t curlAPI_base::write_function(void* ptr, std::size_t size, std::size_t nmemb) {
    const std::size_t bytes = size * nmemb;
    // The limit is tested by subtraction so the sum cannot overflow; bytes is checked first so the
    // subtraction cannot wrap. Example: with a limit of 100, a buffer of 95 and a 10-byte chunk,
    // 95 > 100 - 10 holds and the chunk is refused.
    if (bytes > max_response_size || response_buffer.size() > max_response_size - bytes) {
        response_too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    response_buffer.append(static_cast<const char*>(ptr), bytes);
    return bytes;
}

void curlAPI_base::drop_expiring_tokens(std::time_t now) {
    // A zero expiry means no token was obtained and is skipped. Example: expiry 1000, now 890,
    // margin 120 gives 110 <= 120, so the token is cleared while its expiry time stays.
    if (user_token_expires != 0 && user_token_expires - now <= token_refresh_margin) {
        KS_LOG(KsLogLvl::Debug) << "Empty user token to request the new one";
        user_token.clear();
    }
    if (admin_token_expires != 0 && admin_token_expires - now <= token_refresh_margin) {
        KS_LOG(KsLogLvl::Debug) << "Empty admin token to request the new one";
        admin_token.clear();
    }
}

int curlAPI_base::get_error_info(const boost::json::value& value, std::string& code,
                                 std::string& message) noexcept {
    try {
        const auto* object = value.if_object();
        if (object == nullptr) {
            KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object. Expected error info";
            return 6;
        }
        if (object->empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": json object is empty. Expected error message";
            return 6;
        }
        // Members other than code and message are ignored; a repeated key overwrites the earlier
        // value.
        for (const auto& member : *object) {
            if (member.key() == "code") code = json_text(member.value());
            else if (member.key() == "message") message = json_text(member.value());
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    // Reached only after an exception was caught and logged.
    return 6;
}

void curlAPI_base::report_error_body(const std::string& signature, const std::string& body) noexcept {
    try {
        std::string code;
        (void)read_error_body(*this, signature, body, code);
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
}

}  // namespace kestrel::openstack
