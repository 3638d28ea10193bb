#pragma once
// Connection settings of the module, filled from the module configuration
// file and read by the REST client.
#include <cstdint>
#include <string>

#include "records/openstack_api_version.h"

namespace kestrel::openstack {
/// How a backup takes the disks of a server (snapshot_consistency).
enum class SnapshotConsistency { automatic, per_volume, require_quiesce };
}  // namespace kestrel::openstack

/// Connection settings. The client only reads them.
struct conf {
    std::string identity_url;  ///< after version discovery: root + "/" + major identity version
    std::string compute_url;
    std::string volume_url;
    /// Root of the image service (the module appends "/v2/..."); empty
    /// until configured or found in the catalog, and only servers booted
    /// from an image need it.
    std::string image_url;
    std::string project_id;
    std::string username;
    std::string password;
    std::string admin_name;
    std::string admin_password;
    std::string domain;
    std::string current_host;   ///< named in messages only
    std::string kestrel_vm_id;  ///< server id of the proxy VM
    std::string ca_info;        ///< CA bundle instead of the system's store
    bool enable_ssl = false;    ///< the configured value; does not switch verification
    /// True only when the configuration explicitly says "enable_ssl no" (or
    /// "false"). It is the one way to stop TLS peer and host verification,
    /// which is on by default.
    bool ssl_verify_disabled = false;
    std::uint32_t timeout = 5;  ///< connect and whole-transfer limit, seconds
    kestrel::openstack::openstack_api_version api_version;
    bool curl_verbose = false;
    std::string script_transport = "virsh";
    std::string ssh_user;
    std::uint32_t ssh_connection_timeout = 5;
    std::string ssh_key_file;
    /// Seconds from a shutdown signal until the clean-up gives up and the
    /// process ends with what is left logged: inside the grace period after
    /// which an agent sends SIGKILL.
    static constexpr std::uint32_t default_shutdown_cleanup_timeout = 60;
    std::uint32_t shutdown_cleanup_timeout = default_shutdown_cleanup_timeout;
    /// Longest a backup keeps a guest's file systems frozen, seconds.
    static constexpr std::uint32_t default_max_freeze_seconds = 60;
    std::uint32_t max_freeze_seconds = default_max_freeze_seconds;
    std::string region;
    std::string admin_project_name;
    std::string admin_project_domain_name;
    /// Application credentials, a second way to log in: by id, or by name
    /// with `username` (`admin_name`) and `domain`; always with the secret.
    /// The token is scoped to the credential's project.
    std::string application_credential_id;
    std::string application_credential_name;
    std::string application_credential_secret;
    std::string admin_application_credential_id;
    std::string admin_application_credential_name;
    std::string admin_application_credential_secret;
    /// Interface of the catalog endpoints used when a URL is not configured.
    std::string interface = "public";
    /// The operator accepts backups that leave out a server's ephemeral disk
    /// (no backup captures it); otherwise such a backup is refused.
    bool skip_ephemeral_disks = false;
    /// Directory of the token cache; empty: every run logs in afresh.
    std::string token_cache_dir;
    /// All disks of a server from one moment where the cloud or the guest
    /// allows it, or each volume by itself, or a failed backup where the
    /// guest cannot be quiesced.
    kestrel::openstack::SnapshotConsistency snapshot_consistency = kestrel::openstack::SnapshotConsistency::automatic;
};

/// Whether the user's (`admin` false) or the administrator's login uses an
/// application credential rather than a password.
[[nodiscard]] inline bool uses_application_credential(const conf& settings, bool admin) {
    return admin ? !(settings.admin_application_credential_id.empty() &&
                     settings.admin_application_credential_name.empty())
                 : !(settings.application_credential_id.empty() && settings.application_credential_name.empty());
}

/// Whether an administrator's login is configured (a name, or an
/// application credential, which may be given by id alone).
[[nodiscard]] inline bool has_admin_login(const conf& settings) {
    return !settings.admin_name.empty() || uses_application_credential(settings, true);
}
