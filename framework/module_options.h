#pragma once
// The parsed command line of one task and the operation it selects.
#include <cstdint>
#include <string>

#include "framework/resource_list.h"

/// Operation selected by the command line; the numbers are part of the
/// contract with the client agent and the esign query.
enum KsModuleOperations : std::int32_t {
    None = 0,
    CheckClient = 1,
    UpdateConfig = 2,
    ListAllResources = 3,
    ListAllResourcesWithHeaders = 4,
    ListHeaders = 5,
    BackupTypeQuery = 6,
    DedupQuery = 7,
    ArchivingQuery = 8,
    Backup = 9,
    BackupList = 10,
    Restore = 11,
    CreateReplica = 12,
    CreateReplicaList = 13,
    ApplyReplica = 14,
    ShowVersion = 15,
    ShowBackupOptions = 16,
    AutonomousQuery = 17,
    ShowModuleProperties = 18,
    RestoreParameters = 19,
    DeleteFromClientDefinedStorage = 20,
    VerifyInClientDefinedStorage = 21,
};

/// The command line of a task plus the module's properties. Plain data,
/// copied into the module object.
struct KsModuleOptions {
    std::string module_name;                       ///< first command-line word as given
    KsModuleOperations operation = None;
    std::int32_t backup_type = 1;                  ///< 1 full, 2 incremental, 3 differential
    std::string resource;                          ///< -b/-B/-A/-E
    ResourceList resource_list;                    ///< paths read from the -B/-E JSON file
    std::string resource_list_file;                ///< archiver file list, set by the module
    std::string tmp_operation_directory;           ///< -d (restore: extended to the restore directory)
    std::string archive_name;                      ///< -n or --client-archive
    std::string reference_snapshot;                ///< -s
    std::string archive_to_patch;                  ///< -i
    std::int32_t compress = 1;                     ///< -z, 1..4
    bool local_restrictions = false;               ///< -j
    std::string module_params;                     ///< -e
    std::string crypto = "nocrypt";                ///< -C
    std::string key_file;                          ///< -k
    std::string destination_resource;              ///< copy of -d for apply-replica
    std::string media_server;                      ///< -m
    std::string task_id;                           ///< -T
    std::string record_id;                         ///< -r or -R
    std::string meta_file;                         ///< -M
    std::string unpacked_snapshot;                 ///< meta file of the unpacked snapshot
    std::uint32_t parallelism = 1;                 ///< -p
    bool archiving = false;                        ///< -a with a full backup
    bool dgst = false;                             ///< --dgst with a backup operation
    bool autonomous = false;                       ///< --autonomous with backup or restore
    std::string restriction_list_path;             ///< local restrictions file
    std::string granular_list;                     ///< -f
    std::string granular_entities;                 ///< -g
    std::string delete_json;                       ///< --delete_from_client_defined_storage
    bool incremental_supported = false;
    bool differential_supported = false;
    bool dedup_supported = false;
    bool archiving_supported = false;
    bool autonomous_supported = false;
    bool exclusive_operation = false;              ///< enables resource locking
    bool set_to_numeric = false;
    std::string remote_backup_host;                ///< never set: backups are local
    std::string remote_user = "root";
    std::uint32_t memory_threshold = 0;            ///< -G
    std::string update_config;                     ///< -u
    bool need_esign = false;                       ///< --need_esign
    std::string sign_hash;                         ///< --sign_hash
    std::string esign;                             ///< --esign
    std::string part_filename;                     ///< -F
    std::string secret_ids;                        ///< -S
    std::int32_t changing_files = 0;               ///< 0 error, 1 ignore, 2 read
};

namespace kestrel::module {

/// The options record the entry point starts from: the initial values plus
/// this module's properties and restriction list path.
[[nodiscard]] KsModuleOptions default_module_options();

/// Operations 9..14: backup, restore and replica tasks.
[[nodiscard]] bool is_task_operation(KsModuleOperations op);

}  // namespace kestrel::module
