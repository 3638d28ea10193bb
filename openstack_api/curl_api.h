#pragma once
// The REST client on the module's connection settings: requests, login and
// the operations that read settings directly.
#include <string>

#include "openstack_api/conf.h"
#include "openstack_api/curl_api_base.h"

class curlAPI : public kestrel::openstack::curlAPI_base {
public:
    /// Keeps a reference to `settings`, which must outlive the client.
    explicit curlAPI(const conf& settings);
    ~curlAPI() override;

    [[nodiscard]] int process_curl_api_request(const std::string& url, kestrel::openstack::RequestType type,
                                               std::string& response, const std::string& body, bool admin,
                                               bool authenticated) override;
    [[nodiscard]] std::string get_compute_url() const override;
    [[nodiscard]] std::string get_volume_url() const override;

    /// Requests the admin or the user token from the identity service and
    /// stores it with its expiry. 0, or 2 on every failure; never throws.
    [[nodiscard]] int login(bool admin);

    const conf& settings;

private:
    /// URL, redirects, write callback, time-outs and the masked trace.
    void set_common_options(CURL* handle, const std::string& url);
    /// Verification against the system's store or `ca_info`; off only when
    /// the settings disable it explicitly. False when `ca_info` is unusable
    /// (logged after `signature`).
    [[nodiscard]] bool set_tls_options(CURL* handle, const char* signature);
};
