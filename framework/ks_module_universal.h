#pragma once
// Framework base class of a backup module: owns the parsed command line, runs
// the one operation it selects through the module's virtual operations, drives
// the archiver and turns the outcome into the process exit code.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/client_storage.h"
#include "framework/config_option_presence.h"
#include "framework/module_options.h"
#include "framework/resource_lock.h"
#include "framework/signal_handler.h"

class KsModuleUniversal {
public:
    /// A storage the client defined for the task (kind 1 local directory, 2 S3, 3 default).
    using ClientDefinedStorageInfo = kestrel::module::ClientDefinedStorageInfo;
    /// A client-defined archive name split into its parts.
    using ClientDefinedArchiveInfo = kestrel::module::ClientDefinedArchiveInfo;
    using ClientDefinedItems = kestrel::module::ClientDefinedArchiveItems;

    /// Copies `opts`, sets the initial values and the archiver flag names.
    explicit KsModuleUniversal(const KsModuleOptions& opts);
    KsModuleUniversal(const KsModuleUniversal&) = delete;
    KsModuleUniversal& operator=(const KsModuleUniversal&) = delete;

    // ---- virtual operations, in slot order (the module contract) ----

    /// Slots 0, 1. Removes the signal handlers first, then the members.
    virtual ~KsModuleUniversal();
    /// Slot 2. True when the resource is ready for the archiver.
    [[nodiscard]] virtual bool prepare_resource_before_backup(const bool& replica) = 0;
    /// Slot 3. True when everything made for the backup is released.
    [[nodiscard]] virtual bool release_resource_after_backup() = 0;
    /// Slot 4. True when the module's configuration is loaded.
    [[nodiscard]] virtual bool load_module_config() = 0;
    /// Slot 5. Extra usage text.
    virtual void usage_custom() = 0;
    /// Slot 6. Exit code of the client check.
    [[nodiscard]] virtual int check_client(const bool& verbose) = 0;
    /// Slot 7. Version text shown by the usage.
    [[nodiscard]] virtual std::string get_full_module_version() = 0;
    /// Slot 8. Exit code.
    [[nodiscard]] virtual int list_header_labels() = 0;
    /// Slot 9. Exit code.
    [[nodiscard]] virtual int list_all_resources() = 0;
    /// Slot 10. Exit code.
    [[nodiscard]] virtual int list_all_resources_with_header_labels() = 0;
    /// Slot 11. True when options.resource names an existing resource.
    [[nodiscard]] virtual bool resource_exists() = 0;
    /// Slot 12. True when the restore may proceed.
    [[nodiscard]] virtual bool before_restore() = 0;
    /// Slot 13. True when the restored data was processed.
    [[nodiscard]] virtual bool after_restore() = 0;
    /// Slot 14. Called only for the last part of a restore.
    [[nodiscard]] virtual bool after_restore_last_file() = 0;
    /// Slot 15. True when the restored resource is deployed.
    [[nodiscard]] virtual bool deployment(const bool& replica) = 0;
    /// Slot 16. Writes the special backup options.
    virtual void autonomous_options() = 0;
    /// Slot 17. Deletes the resource after a full backup with archiving.
    virtual void make_archiving() = 0;
    /// Slot 18. Base: no storage kind is supported.
    [[nodiscard]] virtual bool check_supported_client_defined_storage(int type);
    /// Slot 19. archive_filename() + ".signature".
    [[nodiscard]] virtual std::string archive_sign_filename() const;
    /// Slot 20. Extends options.tmp_operation_directory to the restore directory; 0 or 1.
    [[nodiscard]] virtual int define_restore_directory();
    /// Slot 21. Base: nothing.
    virtual void list_restore_parameters();
    /// Slot 22. Called after the module parameters are parsed; base: nothing.
    virtual void load_custom_module_parameters();
    /// Slot 23. Undoes what the interrupted operation set up.
    virtual void handle_shutdown_signal();
    /// Slot 24. make_restore(true).
    [[nodiscard]] virtual bool apply_replica();
    /// Slot 25. True only for VerifyInClientDefinedStorage.
    [[nodiscard]] virtual bool need_esign_for_operation(KsModuleOperations op);
    /// Slot 26. Base: reports the items, true.
    [[nodiscard]] virtual bool delete_from_client_defined_storage(ClientDefinedItems items);
    /// Slot 27. Verifies the signatures of --esign; false when it cannot be carried out.
    [[nodiscard]] virtual bool verify_in_client_defined_storage();
    /// Slot 28. Splits the --esign JSON into its three members.
    [[nodiscard]] virtual bool parse_esign_json(const std::string& json, std::string& archive_name,
                                                std::string& archive_sign, std::string& snapshot_sign);
    /// Slot 29. Base: every key is mandatory.
    [[nodiscard]] virtual ConfigOptionPresenceType get_config_option_presence_type(const std::string& name);
    /// Slot 30. Base: the old value unchanged.
    [[nodiscard]] virtual std::string resolve_config_option_merge_conflict(const std::string& name,
                                                                           const std::string& value);
    /// Slot 31. Removes the reference snapshot directory and, after the last
    /// part of a restore, the restore directory. Never throws.
    virtual void close_restore(bool failed);
    /// Whether `name` is a key of the module's configuration, for the
    /// configuration merge. Base: none is.
    [[nodiscard]] virtual bool is_config_option(const std::string& name) const;
    /// What handle_shutdown_signal could not remove, one entry per object
    /// ("snapshot <id>"), for the log when the clean-up's time ran out.
    /// Base: nothing.
    [[nodiscard]] virtual std::vector<std::string> objects_left() const;

    // ---- framework operations ----

    /// Installs the signal handlers, parses the command line, reads the task files.
    [[nodiscard]] bool init(int argc, char** argv);
    /// Performs the selected operation; the result is the process exit code.
    [[nodiscard]] unsigned run();

    /// Parses the command line into `opts` (the framework passes `options`).
    [[nodiscard]] bool parse_module_options(int argc, char** argv, KsModuleOptions& opts);
    /// Splits options.module_params into members, archiver flags and special parameters.
    void parce_param_string();
    /// Usage text on standard output.
    void usage(const std::string& program);
    /// Module properties on standard output.
    void module_properties();

    /// Runs the archiver for a backup.
    [[nodiscard]] bool make_backup();
    /// Composes and runs the local backup command.
    [[nodiscard]] bool make_backup_locally();
    /// Composes the whole local backup command; false when a check fails.
    [[nodiscard]] bool make_backup_command(std::string& command);
    /// Writes the common part of a backup command into `command`.
    [[nodiscard]] bool make_backup_cmd_common(std::string& command);
    /// Composes the restore command; false when a key-file check fails.
    [[nodiscard]] bool make_restore_cmd(std::string& command, bool replica);
    /// The archiver's listing command for meta_filename().
    [[nodiscard]] std::string listing_command() const;
    /// Appends " -e name:value,..." for the archiver flags that have values.
    void add_ksfd_options_to_command(std::string& command) const;
    /// Fills ksfd_flag_names (constructor only).
    void init_ksfd_flags();
    /// Completes a successful backup: snapshot file, result lines, clean-up.
    [[nodiscard]] bool close_backup(bool replica);
    /// Runs the archiver for a restore or for applying a replica.
    [[nodiscard]] bool make_restore(bool replica);

    /// Runs `command` through the shell, follows its tagged lines and decodes
    /// its exit status; `output` gets the untagged lines.
    [[nodiscard]] bool run_ksfd_command(const std::string& command, std::string& output, pid_t& pid,
                                        std::string& last_value);

    /// Compression mode name: 1 "None", 2 "fast", 3 "optimal", 4 "best".
    [[nodiscard]] static std::string compress_mode_str(unsigned mode);
    /// Inserts a backslash before every shell-special character of `text`.
    static void shield_string_for_command(std::string& text);
    /// Writes the archiver file list (keys in byte order); `append` adds
    /// entries without a second header.
    [[nodiscard]] static bool add_to_ksfd_list_file(const std::string& path,
                                                    const std::map<std::string, std::string>& entries, bool append);

    /// 0 when the restored file may be used, 7 when it is sparse.
    [[nodiscard]] int check_file_to_restore_for_sparse(const std::string& path) const;

    // Task file names.
    [[nodiscard]] std::string archive_filename() const;
    [[nodiscard]] std::string snapshot_filename() const;
    [[nodiscard]] std::string snapshot_directory_path() const;
    [[nodiscard]] std::string leveldb_directory_path() const;
    [[nodiscard]] std::string meta_filename() const;

    // Snapshot files.
    /// Unpacks a ".snap" file (or takes a ".meta" file as it is); 0 or 12.
    [[nodiscard]] int unpack_snapshot_file(const std::string& name);
    /// Packs the task's snapshot directory into snapshot_filename(); 0 or 12.
    [[nodiscard]] int pack_snapshot_file() const;
    /// Directory of the unpacked reference snapshot (empty before unpacking).
    [[nodiscard]] std::string reference_snapshot_directory_path() const;
    /// Removes the reference snapshot directory if it exists; never throws.
    void remove_reference_snapshot_directory();

    // Task parameters, specials and task secret.
    /// Task secret path for options.task_id.
    [[nodiscard]] std::string get_task_secret();
    /// Loads the module specials of the task; false stops init.
    [[nodiscard]] bool load_specials(const std::string& id);
    /// True when `name` was passed with a non-empty value (copied into `value`).
    [[nodiscard]] bool find_special_param(const std::string& name, std::string& value) const;
    /// True when `name` was passed at all.
    [[nodiscard]] bool has_special_param_passed_from_client(const std::string& name) const;

    // Resource lock and local restrictions.
    /// Replaces the resource lock with one for `resource`.
    [[nodiscard]] bool reassign_resource_locker(const std::string& resource);
    /// Tries the lock prepared by reassign_resource_locker without waiting;
    /// on success `holder` keeps it until the holder is dropped.
    [[nodiscard]] bool try_lock_resource(std::shared_ptr<void>& holder);
    /// Lines of the restrictions file; empty when it is missing or unreadable.
    [[nodiscard]] std::vector<std::string> read_local_restrictions() const;
    /// False when options.resource is restricted.
    [[nodiscard]] bool check_local_restrictions() const;

    // Configuration upgrade.
    /// Merges the three configuration files of -u; true on success.
    [[nodiscard]] bool upgrade_config();

    // Client-defined storage.
    [[nodiscard]] bool load_client_defined_storages();
    [[nodiscard]] bool client_defined_storage_prepare();
    [[nodiscard]] static bool parse_json_of_client_defined_storage(const std::string& json, ClientDefinedItems& items);

    // Signals.
    /// Starts the signal thread (init's first step).
    void install_signal_handler();
    /// Sends `signal` to the running archiver; false when none runs.
    [[nodiscard]] bool send_signal_to_ksfd(int signal);
    /// Parks the module until continue_working.
    void set_to_pause();
    [[nodiscard]] bool is_paused() const;
    void continue_working();

    /// The whole options record (tests and the module read it).
    KsModuleOptions options;

    std::string hash_algorithm = "sha2";
    std::int32_t hash_length = 256;
    std::int32_t block_size = 16384;
    bool file_list = false;
    bool numeric_owner = false;
    std::vector<std::string> ksfd_flag_names;
    std::map<std::string, std::string> ksfd_flags;
    bool last_part = false;
    std::string tmp_catalog;
    bool without_deployment_restore = false;
    pid_t ksfd_pid = 0;
    /// Changed by signal handlers while the main thread waits on it.
    std::atomic<bool> paused{false};
    kestrel::module::resource_file_lock resource_lock;
    std::map<std::string, std::string> module_specials;
    std::string module_specials_text;
    std::string reference_snapshot_directory;
    /// The restore directory below the operation directory once
    /// define_restore_directory has set it: the only one a clean-up removes,
    /// never the operation directory itself.
    std::string restore_directory;
    std::unique_ptr<KsModuleSignalHandler> signal_handler;
    std::map<std::string, std::string> special_params;
    bool defect = false;
    std::vector<ClientDefinedStorageInfo> client_defined_storages;
    std::int32_t storage_type = 0;
    std::int32_t storage_id = 0;
    // Operating-system snapshot settings; stored only, nothing uses them.
    bool use_snapshot = false;
    bool ignore_errors_snapshot = true;
    std::string snapshot_type;
    std::int32_t snapshot_size = 10;
    std::string script_before_snapshot;
    std::string script_after_snapshot;
    std::string script_error_snapshot;

private:
    [[nodiscard]] unsigned run_dispatch();
    [[nodiscard]] bool lock_step(const std::string& name, std::shared_ptr<void>& holder);
    [[nodiscard]] bool config_check();
    [[nodiscard]] unsigned backup_sequence(bool replica);
    [[nodiscard]] unsigned restore_sequence();
    [[nodiscard]] unsigned apply_replica_sequence();
    [[nodiscard]] unsigned delete_sequence();
    [[nodiscard]] unsigned verify_sequence();
    [[nodiscard]] unsigned finished_code() const;
};
