#pragma once
// The REST client on the module's connection settings: requests, login and
// the operations that read settings directly.
#include <string>
#include <vector>

#include "openstack_api/conf.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/retry_policy.h"
#include "openstack_api/service_catalog.h"
#include "records/openstack_runtime_records.h"
#include "records/openstack_server_parameters.h"
#include "records/server_conf.h"
#include "records/volume.h"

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
    /// The image service root, without "/v2"; empty when neither configured
    /// nor in the catalog.
    [[nodiscard]] std::string get_image_url() const override;

    /// Requests the admin or the user token from the identity service (or
    /// takes it from the token cache) and stores it with its expiry and
    /// catalog. 0, or 2 on every failure; never throws.
    [[nodiscard]] int login(bool admin);
    /// The endpoint of `service` in the user token's catalog (logging in
    /// first when there is no token), for the configured interface and
    /// region. 0, or 2 with `error` naming what was looked for.
    [[nodiscard]] int catalog_endpoint(kestrel::openstack::Service service, std::string& url, std::string& error);
    /// Forgets the token, also in the token cache, as after a 401.
    void drop_token(bool admin);

    /// Catalogs of the user's and the admin's token (empty before a login).
    kestrel::openstack::ServiceCatalog user_catalog;
    kestrel::openstack::ServiceCatalog admin_catalog;
    /// When and how often a request is sent again.
    kestrel::openstack::RetryPolicy retry_policy = kestrel::openstack::default_retry_policy();

    // ---- Compute and block storage operations on whole records -------------
    // (server_records.cpp, volume_records.cpp). Every failure is logged; none throws.

    /// Reads a server into `configuration` (assigned or appended, not
    /// cleared), with the fingerprint of its key pair and, when
    /// `with_server_group`, the group it belongs to. `admin` asks with the
    /// admin token (which shows host and instance name). 0, 2 (request) or 6.
    [[nodiscard]] int get_server_config(const std::string& id, server_conf& configuration, bool with_server_group,
                                        bool admin) noexcept;
    /// Creates a server that boots from `boot_volume_id` (or from
    /// `parameters.image_ref` with its data volumes) with the recorded
    /// configuration and the chosen parameters; `configuration.id` receives
    /// the new id. 0, 2 (request or status) or 7 (answer, group check).
    [[nodiscard]] int create_server(const std::string& boot_volume_id,
                                    const openstack_server_parameters& parameters,
                                    server_conf& configuration) noexcept;
    /// Deletes a server with its volumes: data volumes are detached and
    /// deleted first, the boot volume after the server. 0 when the server is
    /// deleted (a volume left behind is a Warning), 2, 6 or 7 when it is not.
    [[nodiscard]] int delete_server_full(const std::string& id) noexcept;

    /// Reads a volume into `record` (assigned or appended, not cleared). 0, 2 or 6.
    [[nodiscard]] int get_volume_info(const std::string& id, volume& record) noexcept;
    /// Creates a volume with the settings of `source`, from the snapshot
    /// when `snapshot_id` is not empty; `new_id` receives its id. 0, 2 or 6.
    [[nodiscard]] int create_volume(const volume& source, std::string& new_id, std::string snapshot_id) noexcept;
    /// Deletes the volume of every entry that is not attached (any more).
    void remove_volumes(const std::vector<kestrel::openstack::volume_attachment_status>& volumes) noexcept;
    /// Deletes every volume of the list.
    void remove_volumes(const std::vector<volume>& volumes) noexcept;
    /// detach_volumes, then remove_volumes: exactly the volumes that are no
    /// longer attached are deleted.
    void detach_and_remove_volumes(std::vector<kestrel::openstack::volume_attachment_status>& volumes,
                                   const std::string& server_id) noexcept;
    /// Removes what a backup made: detaches and deletes its volumes, then
    /// deletes its snapshots. Failures are logged only.
    void clean_after_backup(const std::vector<std::string>& snapshot_ids,
                            std::vector<kestrel::openstack::volume_attachment_status>& volumes,
                            const std::string& server_id) noexcept;
    // ---- end of compute and block storage operations ------------------------

    const conf& settings;

    /// Sets up `handle` for a long streamed copy (image_transfer.h): the
    /// options of every request, then no whole-transfer time-out but a
    /// low-speed limit, and the TLS settings. False when those are unusable
    /// (logged after `signature`).
    [[nodiscard]] bool set_streaming_options(CURL* handle, const std::string& url, const char* signature);

private:
    /// URL, redirects off, write callback, time-outs and the masked trace.
    void set_common_options(CURL* handle, const std::string& url);
    /// One transfer into response_buffer; sets `http_code`. Throws
    /// std::runtime_error with libcurl's text when it fails, after setting
    /// `connection_lost` when no answer came (a retry may get one).
    void perform(CURL* handle);
    /// One send of a request (with its permitted redirects) into `response`;
    /// `retry_after` receives the answer's Retry-After. 2 when the TLS
    /// settings are unusable; messages begin with `signature`.
    [[nodiscard]] int send_once(const std::string& url, kestrel::openstack::RequestType type, std::string& response,
                                const std::string& body, bool admin, bool authenticated, std::string& retry_after,
                                const char* signature);
    bool connection_lost = false;
    /// Verification against the system's store or `ca_info`; off only when
    /// the settings disable it explicitly. False when `ca_info` is unusable
    /// (logged after `signature`).
    [[nodiscard]] bool set_tls_options(CURL* handle, const char* signature);
};
