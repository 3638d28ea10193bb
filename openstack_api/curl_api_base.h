#pragma once
// The REST client of the OpenStack services: the transfer state, the tokens
// and every service operation that needs nothing beyond a base URL.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "openstack_api/object_watch.h"
#include "records/openstack_runtime_records.h"

struct root_disk_image;
typedef void CURL;  // libcurl's easy handle type, without pulling in curl.h

namespace kestrel::openstack {

/// HTTP method of a request. A PATCH is the image service's JSON patch.
enum RequestType : int { GET = 0, POST = 1, DELETE = 2, PATCH = 3 };

/// Owns libcurl easy handles and releases them with curl_easy_cleanup.
struct CurlHandleDeleter {
    void operator()(CURL* handle) const noexcept;
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

/// A new easy handle; throws std::runtime_error when libcurl cannot make one.
[[nodiscard]] CurlHandle make_curl_handle();

/// Lets a shutdown abort the transfer of `handle` through libcurl's progress
/// callback. A create (`creating`) is let finish, so that its id is known to
/// the clean-up, unless the clean-up's time is over.
void abort_on_shutdown(CURL* handle, bool creating);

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
    /// The image service root (without "/v2"); empty: none.
    [[nodiscard]] virtual std::string get_image_url() const;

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

    // ---- Compute, block storage, network proxies and listings --------------
    // (servers.cpp, volumes.cpp, snapshots.cpp, attachments.cpp,
    // volume_bootable.cpp, network_ops.cpp, listings.cpp,
    // templates in curl_api_templates.h). Results: 0 success, else the
    // operation's failure code; every failure is logged; none throws.

    /// Copies type and address of the hypervisor named by the record's
    /// `hypervisor_hostname` into `hypervisor_type` and `hypervisor_ip`
    /// (admin token). 0, or 6 when the hypervisor list cannot be read.
    template <typename T>
    [[nodiscard]] int get_hypervisor_info(T& record) noexcept;
    /// Id of the first server group whose members include `server_id`;
    /// `group_id` stays unchanged when none does. 0, 2 (request) or 6.
    [[nodiscard]] int get_server_group_id(const std::string& server_id, std::string& group_id) noexcept;
    /// Whether the server group exists (a 404 "itemNotFound" is "no").
    /// 0, 2 (request) or 12; `exists` is unchanged on failure.
    [[nodiscard]] int does_server_group_exist(const std::string& group_id, bool& exists) noexcept;
    /// Status of a server, "DELETED" when the service no longer knows it;
    /// `error` receives the code and message of its "fault". 0, 2 or 7.
    [[nodiscard]] int get_server_status(const std::string& id, std::string& status,
                                        openstack_server_error& error) noexcept;
    /// Deletes a server and waits (once a second, at most 300 polls) until
    /// it is gone. 0, 2 (request), 6 (error answer) or 7 (status, time-out).
    [[nodiscard]] int delete_server(const std::string& id) noexcept;
    /// Removes the metadata items `keys` of a server (one request each; an
    /// item already gone counts as removed). 0, 2 or 6 at the first failure.
    [[nodiscard]] int remove_server_metadata(const std::string& id, const std::vector<std::string>& keys) noexcept;

    /// Status of a volume; "volume-does-not-exist" for a 404. 0, 2 or 6.
    [[nodiscard]] int get_volume_status(const std::string& id, std::string& status) noexcept;
    /// Deletes a volume; a missing one counts as deleted (Warning). 0, 2 or 6.
    [[nodiscard]] int delete_volume(const std::string& id) noexcept;
    /// Removes the metadata items `keys` of a volume (one request each; an
    /// item already gone counts as removed). 0, 2 or 6 at the first failure.
    [[nodiscard]] int remove_volume_metadata(const std::string& id, const std::vector<std::string>& keys) noexcept;
    /// Sets the bootable flag of a volume. 0, 2 (request or status) or 6.
    [[nodiscard]] int make_volume_bootable(const std::string& id) noexcept;
    /// Attaches a volume to a server (the service picks the device). 0, 2 or 6.
    [[nodiscard]] int attach_volume(const std::string& server_id, const std::string& volume_id) noexcept;
    /// Devices of the server's volume attachments, as the compute service
    /// names them ("/dev/vdb"), in its order. 0, 2 (request or status) or 6.
    [[nodiscard]] int get_server_volume_devices(const std::string& server_id,
                                                std::vector<std::string>& devices) noexcept;
    /// Detaches a volume from a server without waiting. 0, 2 or 6.
    [[nodiscard]] int detach_volume(const std::string& server_id, const std::string& volume_id) noexcept;
    /// Detaches every entry whose `attached` is set and waits until its
    /// volume is "available" (at most 300 polls), clearing `attached` for
    /// each success. 0 when every attached entry was detached, else 2.
    [[nodiscard]] int detach_volumes(std::vector<volume_attachment_status>& volumes,
                                     const std::string& server_id) noexcept;
    /// Snapshots a volume ("snapshot-" + name, or + id without a name), in use
    /// or not; `snapshot_id` receives the new id. 0, 2 (request) or 6.
    [[nodiscard]] int create_snapshot(const std::string& description, const std::string& volume_id,
                                      const std::string& volume_name, std::string& snapshot_id) noexcept;
    /// The same for a record with `id` and `name`.
    template <typename T>
    [[nodiscard]] int create_snapshot(const std::string& description, const T& source,
                                      std::string& snapshot_id) noexcept;
    /// Status of a snapshot. 0, 2 or 6.
    [[nodiscard]] int get_snapshot_status(const std::string& id, std::string& status) noexcept;
    /// Deletes a snapshot. 0, 2 or 6.
    [[nodiscard]] int delete_snapshot(const std::string& id) noexcept;
    /// The volume a snapshot was taken of. 0, 2 or 6.
    [[nodiscard]] int get_snapshot_volume(const std::string& id, std::string& volume_id) noexcept;

    /// Appends the networks of the compute proxy. 0 or 12.
    [[nodiscard]] int get_network_list(std::vector<openstack_network>& networks) noexcept;
    /// GETs `base` + "/" + `path` and appends the string member `id_member`
    /// of every element of the array `array`, and, when `extra_member` is not
    /// empty, that string member to `extras`. 0 or 2.
    [[nodiscard]] int get_objects_ids(const std::string& path, const std::string& array, const std::string& base,
                                      std::vector<std::string>& ids, const std::string& extra_member,
                                      std::vector<std::string>& extras, const std::string& id_member) noexcept;
    /// Appends "id(label)" for every element; nothing on failure. 0 or 2.
    [[nodiscard]] int get_object_ids_labels(const std::string& path, const std::string& array,
                                            const std::string& base, const std::string& label_member,
                                            std::vector<std::string>& output) noexcept;
    [[nodiscard]] int get_server_group_ids(std::vector<std::string>& ids) noexcept;
    [[nodiscard]] int get_network_ids(std::vector<std::string>& ids) noexcept;
    [[nodiscard]] int get_volume_type_ids(std::vector<std::string>& ids) noexcept;
    [[nodiscard]] int get_image_ids(std::vector<std::string>& ids) noexcept;
    /// Network ids of the server's interfaces.
    [[nodiscard]] int get_server_iface_net_ids(const std::string& server_id, std::vector<std::string>& ids) noexcept;
    [[nodiscard]] int get_flavor_ids_labels(std::vector<std::string>& labels) noexcept;
    [[nodiscard]] int get_volume_type_ids_labels(std::vector<std::string>& labels) noexcept;
    [[nodiscard]] int get_server_group_ids_labels(std::vector<std::string>& labels) noexcept;

    /// Listings: append every item of every page (the "next" links are
    /// followed); on failure the lists keep what was appended before it.
    /// Servers of the project: 0, 2 or 6 (an error answer).
    [[nodiscard]] int get_server_list(std::vector<openstack_vm_info>& servers) noexcept;
    /// The flavor server `server_id` runs with, as embedded in the server
    /// (compute microversion 2.47): sizes (`disk`, `ephemeral` in GB, `swap`
    /// in MB) and `name` (the name it had). 0, 2 (request or status) or 6.
    [[nodiscard]] int get_server_flavor(const std::string& server_id, openstack_flavor& flavor) noexcept;
    /// Flavors: 0, 2 or 12 (an error answer).
    [[nodiscard]] int get_flavor_list(std::vector<openstack_flavor>& flavors) noexcept;
    /// Key pairs of the user: 0, 2, 6 or 7 (an error answer).
    [[nodiscard]] int get_keypair_list(std::vector<openstack_key_pair>& pairs) noexcept;
    /// Hypervisors (admin token): 0, 1 (an empty list) or 2.
    [[nodiscard]] int get_hypervisor_info(std::vector<openstack_hypervisor_info>& hypervisors) noexcept;
    /// Names of the availability zones that are available: 0 or 2.
    [[nodiscard]] int get_available_availability_zone_names(std::vector<std::string>& names) noexcept;
    // ---- end of compute, block storage, network proxies and listings -------

    // ---- Temporary images of servers (images.cpp) ---------------------------
    // On the image service root get_image_url(); every failure is logged,
    // none throws.

    /// Nova's createImage of `server_id` (microversion 2.45) named `name`,
    /// carrying the watch's mark; `image_id` receives its id. An answer
    /// without one (an older service names the image in a header only) is
    /// resolved by the mark. 0, 2 (request or status) or 6.
    [[nodiscard]] int create_server_image(const std::string& server_id, const std::string& name,
                                          std::string& image_id) noexcept;
    /// Reads image `id` (read_image: the watch's mark is no property) and its
    /// status. 0, 2 (request or status, 404 included) or 6.
    [[nodiscard]] int get_image(const std::string& id, root_disk_image& record, std::string& status) noexcept;
    /// Status of image `id`, "deleted" when the service no longer knows it. 0, 2 or 6.
    [[nodiscard]] int get_image_status(const std::string& id, std::string& status) noexcept;
    /// Deletes image `id`; a missing one counts as deleted. 0, 2 or 6.
    [[nodiscard]] int delete_image(const std::string& id) noexcept;
    /// Removes the properties `keys` that image `id` has, in one JSON patch
    /// (the image service refuses the whole patch when one is missing). A
    /// missing image, or one without any of them, needs nothing. 0, 2 or 6.
    [[nodiscard]] int remove_image_properties(const std::string& id, const std::vector<std::string>& keys) noexcept;
    /// The volume snapshots image `id` maps (read_mapped_snapshots), in its
    /// order. 0, 2 (request or status, 404 included) or 6.
    [[nodiscard]] int get_image_snapshots(const std::string& id, std::vector<std::string>& snapshot_ids) noexcept;
    /// The task state of server `id` ("OS-EXT-STS:task_state"), empty when
    /// it has none (null). 0, 2 or 6.
    [[nodiscard]] int get_server_task_state(const std::string& id, std::string& task_state) noexcept;
    // ---- end of temporary images ---------------------------------------------

    /// Upper bound of a response body; larger answers fail the transfer.
    static constexpr std::size_t default_max_response_size = std::size_t{256} << 20;

    std::int64_t http_code = 0;  ///< HTTP status of the last transfer
    std::string user_token;
    std::string admin_token;
    std::time_t user_token_expires = 0;   ///< 0: no token obtained yet
    std::time_t admin_token_expires = 0;  ///< 0: no token obtained yet
    std::int64_t token_refresh_margin = 120;  ///< seconds before expiry a token counts as expired (keystoneauth)
    std::size_t max_response_size = default_max_response_size;
    /// Header lines sent with every request on top of the usual ones (a
    /// microversion); exchange() sets them for its one request.
    std::vector<std::string> extra_headers;
    /// Told of every snapshot and volume made or deleted; its mark goes into
    /// each create body. Not owned; null: nothing is told or marked.
    ObjectWatch* watch = nullptr;
    /// Set by exchange() for the create of an object that carries the
    /// watch's mark: before it is sent again after a busy answer (503, 429),
    /// which a proxy in front of the service may give for a create it passed
    /// on, the objects of the mark are looked up, and one the watch does not
    /// know is taken for this create's: its id goes to `adopted_id` and the
    /// create is not sent again.
    std::optional<ObjectKind> marked_create;
    std::string adopted_id;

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

#include "openstack_api/curl_api_templates.h"  // IWYU pragma: export
