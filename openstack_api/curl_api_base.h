#pragma once
// The REST client of the OpenStack services: the transfer state, the tokens
// and every service operation that needs nothing beyond a base URL.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

typedef void CURL;  // libcurl's easy handle type, without pulling in curl.h

namespace kestrel::openstack {

/// HTTP method of a request.
enum RequestType : int { GET = 0, POST = 1, DELETE = 2 };

/// Owns libcurl easy handles and releases them with curl_easy_cleanup.
struct CurlHandleDeleter {
    void operator()(CURL* handle) const noexcept;
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

/// A new easy handle; throws std::runtime_error when libcurl cannot make one.
[[nodiscard]] CurlHandle make_curl_handle();

class curlAPI_base {
public:
    curlAPI_base();
    virtual ~curlAPI_base();
    curlAPI_base(const curlAPI_base&) = delete;
    curlAPI_base& operator=(const curlAPI_base&) = delete;

    /// Performs one request on a fresh handle. `admin` picks the admin token;
    /// without `authenticated` no header at all is sent. 0 when the transfer
    /// completed whatever the HTTP status (read `http_code`), 2 when the TLS
    /// settings are unusable (nothing sent). A failed transfer throws
    /// std::runtime_error with libcurl's text.
    [[nodiscard]] virtual int process_curl_api_request(const std::string& url, RequestType type,
                                                       std::string& response, const std::string& body,
                                                       bool admin, bool authenticated) = 0;
    /// Base URLs the operations append their paths to, used exactly as configured.
    [[nodiscard]] virtual std::string get_compute_url() const = 0;
    [[nodiscard]] virtual std::string get_volume_url() const = 0;
    /// Empty: the network views are reached through the compute service.
    [[nodiscard]] virtual std::string get_network_url() const;

    /// libcurl write callback; `userp` is the client.
    static std::size_t write_data(void* ptr, std::size_t size, std::size_t nmemb, void* userp);
    /// Appends to response_buffer; refuses (returns 0, failing the transfer)
    /// once the body would exceed max_response_size.
    std::size_t write_function(void* ptr, std::size_t size, std::size_t nmemb);

    /// Strips `url` to its service root, asks the root document for the
    /// current/stable version and writes it to `version`. When `root` is not
    /// null the stripped root is stored there before the request. 0 or 2.
    [[nodiscard]] int get_api_version(const std::string& url, std::string& version,
                                      std::string* root) noexcept;

    /// Reads "code" and "message" of an OpenStack error object as JSON text
    /// (strings keep their quotes); a missing member leaves its output as it
    /// was. 0, or 6 when the value is no object or is empty.
    [[nodiscard]] int get_error_info(const boost::json::value& value, std::string& code,
                                     std::string& message) noexcept;

    /// Logs, after `signature`, what an unexpected non-empty body says: the
    /// code and message of its first member's error object when it has one.
    void report_error_body(const std::string& signature, const std::string& body) noexcept;

    /// Clears each token whose expiry (when set) lies at most
    /// token_refresh_margin seconds after `now`; the expiry times stay.
    void drop_expiring_tokens(std::time_t now);

    /// Upper bound of a response body; larger answers fail the transfer.
    static constexpr std::size_t default_max_response_size = std::size_t{256} << 20;

    std::int64_t http_code = 0;  ///< HTTP status of the last transfer
    std::string user_token;
    std::string admin_token;
    std::time_t user_token_expires = 0;   ///< 0: no token obtained yet
    std::time_t admin_token_expires = 0;  ///< 0: no token obtained yet
    std::int64_t token_refresh_margin = 10;  ///< seconds before expiry a token counts as expired
    std::size_t max_response_size = default_max_response_size;

protected:
    CurlHandle curl_handle;       ///< handle of the next transfer
    std::string response_buffer;  ///< body of the current transfer
    bool response_too_large = false;
};

/// Reads one version entry of a root document: the "version" member, or the
/// "id" when that is empty, of an entry whose "status" is "CURRENT" or
/// "stable". True when `version` is non-empty afterwards.
[[nodiscard]] bool parse_version_item(const boost::json::object& item, std::string& version);

}  // namespace kestrel::openstack
