#pragma once
// The OpenStack backup module: the framework's virtual operations carried out
// against the identity, compute and block-storage services of one cloud, from
// the proxy VM ("Kestrel VM") inside it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/config_option_presence.h"
#include "framework/ks_module_universal.h"
#include "framework/module_options.h"
#include "openstack_api/conf.h"
#include "openstack_module/guest_freeze.h"
#include "openstack_module/restore_parameters.h"
#include "openstack_module/task_journal.h"
#include "records/openstack_runtime_records.h"
#include "records/openstack_server_parameters.h"
#include "records/root_disk_image.h"
#include "records/server_conf.h"
#include "records/volume.h"

class curlAPI;
namespace kestrel::openstack {
struct root_disk_copy;
}

class KsModuleOpenstack : public KsModuleUniversal {
public:
    /// Builds the base from `options` and sets the members to their defaults.
    explicit KsModuleOpenstack(KsModuleOptions options);
    /// Releases the members only.
    ~KsModuleOpenstack() override;

    // ---- virtual operations of the framework, in slot order ----

    /// Snapshots the resource server's volumes and hands them to the archiver.
    [[nodiscard]] bool prepare_resource_before_backup(const bool& replica) override;
    /// Detaches and deletes what backup preparation made.
    [[nodiscard]] bool release_resource_after_backup() override;
    /// Reads the configuration file into `config`; true when it was read and
    /// every required key has a value.
    [[nodiscard]] bool load_module_config() override;
    /// Adds nothing to the usage text.
    void usage_custom() override;
    /// 0 when the module can work on this host, else 2 or 14 (the first failed step).
    [[nodiscard]] int check_client(const bool& verbose) override;
    /// version_current + "." + build identifier.
    [[nodiscard]] std::string get_full_module_version() override;
    /// Writes the table header line; 0.
    [[nodiscard]] int list_header_labels() override;
    /// list_all_resources(false).
    [[nodiscard]] int list_all_resources() override;
    /// list_all_resources(true).
    [[nodiscard]] int list_all_resources_with_header_labels() override;
    /// Whether options.resource is the id of a server of the project.
    [[nodiscard]] bool resource_exists() override;
    /// Checks the restore parameters against the cloud and chooses the
    /// networks (restore_networks); true when the restore may go on.
    [[nodiscard]] bool before_restore() override;
    /// True; nothing to do per restored part.
    [[nodiscard]] bool after_restore() override;
    /// True; nothing to do after the last part.
    [[nodiscard]] bool after_restore_last_file() override;
    /// Rebuilds the recorded server from the restored volumes (`replica`:
    /// replace a server of the same name); true when it is ACTIVE.
    [[nodiscard]] bool deployment(const bool& replica) override;
    /// Writes the special backup options, one per line.
    void autonomous_options() override;
    /// Deletes the backed-up server after a full backup with archiving.
    void make_archiving() override;
    /// A restore in progress is first cleaned up as its failure at that point
    /// would be (clean_up_restore); then the base behaviour.
    void handle_shutdown_signal() override;
    /// The snapshots and copies of a backup and the volumes and server of a
    /// restore still recorded.
    [[nodiscard]] std::vector<std::string> objects_left() const override;
    /// Presence of a configuration key for the configuration merge.
    [[nodiscard]] ConfigOptionPresenceType get_config_option_presence_type(const std::string& name) override;
    /// Whether `name` is one of the keys the configuration reader knows.
    [[nodiscard]] bool is_config_option(const std::string& name) const override;
    /// "yes" for an empty curl_verbose; every other value unchanged.
    [[nodiscard]] std::string resolve_config_option_merge_conflict(const std::string& name,
                                                                   const std::string& value) override;

    // ---- module operations ----

    /// Checks the three endpoints, rewrites config.identity_url to the
    /// versioned identity URL and fills config.api_version. Endpoints not
    /// configured are taken from the user token's catalog first.
    [[nodiscard]] bool load_api_version(bool verbose);
    /// Fills config.compute_url and config.volume_url, when empty, from the
    /// catalog of `api`'s user token and logs each endpoint with where it
    /// came from (Info when `verbose`, else Debug). False, logged, when the
    /// catalog lacks one.
    [[nodiscard]] bool resolve_endpoints(curlAPI& api, bool verbose);
    /// Writes the server table ("ID|Name|Status" first when `with_header`);
    /// 0, or 2 on any failure (then nothing is written).
    [[nodiscard]] int list_all_resources(bool with_header);
    /// Prints the twelve restore parameters with the cloud's current values.
    void list_restore_parameters() override;
    /// Reads the restore parameters of the task; sets dd_block_size and
    /// remove_volumes_at_restore_failure. Throws for a dd_block_size that is no number.
    [[nodiscard]] kestrel::openstack::restore_choices read_restore_parameters();
    /// Loads "vm.config" of `dir` into `record`: 0, 7 failure, 12 sparse file.
    [[nodiscard]] int fill_server_config(const std::string& dir, server_conf& record);
    /// Whether the recorded key pair exists in `pairs` with the recorded fingerprint.
    [[nodiscard]] bool check_config_keypair(const server_conf& record,
                                            const std::vector<kestrel::openstack::openstack_key_pair>& pairs) const;
    /// Checks every device image of the restore of `server` in `restore_dir`
    /// before anything is made, deleted or overwritten: each volume record is
    /// read (into `recorded`, in attachment order), its image name is plain,
    /// and the image is a regular file (not a link or a device) no larger
    /// than the recorded volume. 0; 7 (logged); 12 a sparse image.
    [[nodiscard]] int check_restore_images(const std::string& restore_dir, const server_conf& server,
                                           std::vector<volume>& recorded) const;
    /// Makes a volume for each recorded volume (or takes over `existing`),
    /// writes its restored image through the Kestrel VM and detaches it.
    /// On success `attachments` lists them (as does restore_made, at stage
    /// written) and `boot_volume_id` names the bootable one; `root_disk`, when
    /// given, is one more volume (the root disk of an image-booted server,
    /// always made anew, its data converted to raw with qemu-img). What an
    /// earlier step of the same restore made (restore_made) stays known to
    /// the clean-up. Every image is
    /// checked first (check_restore_images): a bad one fails before anything.
    /// 0; 7 failure (clean_up_restore has run); 12 a sparse image.
    [[nodiscard]] int restore_volumes(const server_conf& server, const std::string& restore_dir,
                                      const std::vector<volume>& existing,
                                      std::vector<kestrel::openstack::volume_attachment_status>& attachments,
                                      const std::string& image_id, const std::string& volume_type,
                                      std::string& boot_volume_id,
                                      const kestrel::openstack::root_disk_copy* root_disk = nullptr);
    /// Reads the root disk of the restore directory into `record` and checks
    /// it before anything is made: its bytes against the record, its header,
    /// and for an image (not `as_volume`) that an image service is known.
    /// As a volume, `root_volume` receives it (named `name`, in `zone`).
    /// False (logged) when it is unusable.
    [[nodiscard]] bool check_root_disk(curlAPI& api, bool as_volume, const std::string& name, const std::string& zone,
                                       root_disk_image& record,
                                       std::optional<kestrel::openstack::root_disk_copy>& root_volume);
    /// Makes the replacement's root disk ready: the image uploaded and active
    /// (`image_ref` its id), or, with `root_volume`, the volume written and
    /// detached (`volume_id` its id). Known to restore_made for the clean-up.
    /// False (logged; the clean-up has run) on a failure.
    [[nodiscard]] bool restore_root_disk(const root_disk_image& record,
                                         const kestrel::openstack::root_disk_copy* root_volume,
                                         const server_conf& server, const std::string& image_id,
                                         const std::string& volume_type, std::string& image_ref,
                                         std::string& volume_id);
    /// Uploads the root disk of `restore_dir` as a new image (named after
    /// `server_name`, carrying the task's mark, known to restore_made and the
    /// journal before it is asked for) and waits until it is active;
    /// `image_id` receives its id. 0, or 7 (logged; the clean-up removes the
    /// image).
    [[nodiscard]] int restore_root_disk_image(const root_disk_image& record, const std::string& restore_dir,
                                              const std::string& server_name, std::string& image_id);
    /// The one clean-up of a restore that stops early, by a failure or a
    /// shutdown signal, by the stage in `restore_made`: while volumes are
    /// written, each volume made or taken over is left to settle and detached
    /// from the Kestrel VM, and those made are deleted; once they are written,
    /// the server being created is deleted, the volumes are detached and kept
    /// (those made deleted too when remove_volumes_at_restore_failure). A
    /// taken-over volume is never deleted. Afterwards no restore is in
    /// progress. Shutdown signals wait until it is done.
    void clean_up_restore() noexcept;
    /// The one clean-up of backup preparation, for a failure, an exception
    /// or a shutdown signal, and of the release after the backup: once each
    /// has left the states the cloud refuses to delete in, the volumes made
    /// from snapshots (temporary_volumes) are detached from the Kestrel VM
    /// and deleted, then the snapshots (snapshot_ids). Asks nothing of the
    /// cloud when nothing was made. `api` must be logged in.
    void remove_backup_objects(curlAPI& api) noexcept;
    /// Creates the server (first free name of name, name_2, name_3, ...) from
    /// `boot_volume_id` and waits until it is ACTIVE: 0, or 7. `record.id` holds
    /// the new id once the server was created, also on failure; so does
    /// restore_made.server_id, for the clean-up.
    [[nodiscard]] int deploy_vm(const std::string& boot_volume_id, const openstack_server_parameters& parameters,
                                server_conf& record);
    /// Finds the Kestrel VM (its name becomes config.current_host) and, when
    /// `resource` is not empty, the resource server (into `selected_vm`).
    /// 0; 14 when no Kestrel VM id is configured; 2 for every other failure.
    [[nodiscard]] int check_resource(const std::string& resource);
    /// Runs `script` inside the VM through the guest agent on its hypervisor
    /// (openstack_module/guest_agent.h); 0 when it exited with status 0, else 1.
    [[nodiscard]] int run_script_inside_vm(const std::string& hypervisor_address, const std::string& instance_name,
                                           const std::string& script, std::string& arguments, unsigned& timeout);
    /// Runs `script` inside the VM over ssh to `address`
    /// (openstack_module/ssh_runner.h); 0 when it exited with status 0 in time, else 1.
    [[nodiscard]] int run_script_inside_vm_ssh(const std::string& address, const std::string& script,
                                               std::string& arguments, unsigned& timeout);

    // ---- members ----

    /// Snapshots made by backup preparation.
    std::vector<std::string> snapshot_ids;
    /// The backup's temporary image of an image-booted server while it exists.
    std::string root_disk_image_id;
    /// The image whose createImage took the volumes of a volume-backed server at one moment.
    std::string moment_image_id;
    /// The guest frozen around the snapshots, reachable from the shutdown's clean-up.
    kestrel::openstack::GuestFreeze guest_freeze;
    /// Per-volume configuration files written by backup preparation or read by a restore.
    std::vector<std::string> volume_config_files;
    /// Volumes made from snapshots during backup preparation, with their attachment flag.
    std::vector<kestrel::openstack::volume_attachment_status> temporary_volumes;
    /// Block size in MB for copying restored images.
    std::uint32_t dd_block_size = 5;
    /// Name of the backed-up server (set at the end of backup preparation).
    std::string server_name;
    /// Connection and module settings.
    conf config;
    /// The resource server as check_resource found it (addresses left empty).
    kestrel::openstack::openstack_vm_info selected_vm;
    /// Server configuration file written by backup preparation.
    std::string vm_config_path;
    /// Restore: networks for the new server when no network is named.
    std::vector<std::string> restore_networks;
    /// Restore: remove the created volumes when the server cannot be created.
    bool remove_volumes_at_restore_failure = false;

    /// Where a restore is, for clean_up_restore.
    enum class restore_stage {
        idle,     ///< no restore in progress, or nothing left to undo
        volumes,  ///< volumes are made, attached to the Kestrel VM and written
        written,  ///< every volume is written; the server is being created
    };
    /// What the running restore made, as far as a clean-up must know it. Its
    /// changes and the requests that make the objects happen with shutdown
    /// signals held, so that a signal's clean-up sees every object made.
    struct restore_progress {
        restore_stage stage = restore_stage::idle;
        /// Volumes made or taken over, with their attachment to the Kestrel VM.
        std::vector<kestrel::openstack::volume_attachment_status> volumes;
        /// Those of `volumes` taken over from the replaced server, not made.
        std::vector<std::string> taken_over;
        /// The image a restore uploaded the root disk into, until the server exists.
        std::string image_id;
        /// The server deploy_vm created, until it is ACTIVE, and its name.
        std::string server_id;
        std::string server_name;
    };
    restore_progress restore_made;
    /// Every temporary object this process may have made in the cloud.
    kestrel::openstack::TaskJournal journal;
};

namespace kestrel::openstack {

/// Writes the table header line "ID|Name|Status"; 0.
[[nodiscard]] int list_header_labels();

/// Build identifier appended to the version by get_full_module_version.
inline constexpr const char* module_build_id = "9dd2aa8";

/// Name of the module configuration file below the installation root's etc/.
inline constexpr const char* module_config_file_name = "ks_module_openstack.conf";

}  // namespace kestrel::openstack
