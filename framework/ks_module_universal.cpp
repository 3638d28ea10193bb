/*
 * Provides the shared behaviour of a module process. init installs the signal handler, parses the
 * options and loads the client-defined storages and specials each operation needs. run prints the
 * PID for task operations and maps run_dispatch's result, or any escaping exception, to an exit
 * code. The backup, restore, replica, delete and verify sequences hold the optional resource lock
 * for their whole run, then check the configuration and call the module's virtual steps in a fixed
 * order. Each failure returns its own exit code, and a backup the archiver marked defective ends
 * with 100 instead of 0.
 */
#include "framework/ks_module_universal.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <iostream>

#include "logging/ks_log.h"
#include "utils/no_follow.h"
#include "utils/process.h"
#include "utils/quoting.h"
#include "utils/shutdown.h"
#include "utils/version.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* defect_warning =
    "The work of the module is completed without a guarantee of completeness and consistency of the data";

// A directory of the task below the operation directory, which others may
// write to: a link there is refused (filesystem_error), not followed.
void make_private_directory(const std::string& path) {
    // The thrown filesystem_error escapes to run(), which logs it and returns exit code 13.
    std::string error;
    if (!ks_utils_common::make_directory_no_follow(path, error))
        throw fs::filesystem_error(error, fs::path(path),
                                   boost::system::errc::make_error_code(boost::system::errc::file_exists));
}

}  // namespace

KsModuleUniversal::KsModuleUniversal(const KsModuleOptions& opts) : options(opts) { init_ksfd_flags(); }

KsModuleUniversal::~KsModuleUniversal() {
    // The handlers reach this object through a raw pointer: take them down
    // before any member goes.
    signal_handler.reset();
}

// The base module supports no client-defined storage type.
bool KsModuleUniversal::check_supported_client_defined_storage(int /*type*/) { return false; }

std::string KsModuleUniversal::archive_sign_filename() const { return archive_filename() + ".signature"; }

void KsModuleUniversal::list_restore_parameters() {}

std::vector<std::string> KsModuleUniversal::objects_left() const { return {}; }

void KsModuleUniversal::load_custom_module_parameters() {}

// Called on a shutdown signal, this runs the clean-up of the operation in progress; the result of
// releasing a backed-up resource is ignored because nothing can act on it here.
void KsModuleUniversal::handle_shutdown_signal() {
    switch (options.operation) {
    case Backup:
    case BackupList:
    case CreateReplica:
    case CreateReplicaList:
        (void)release_resource_after_backup();
        break;
    case Restore: {
        // Before the restore directory exists the operation directory is the
        // client's, with other tasks' files in it: nothing to remove yet.
        if (restore_directory.empty()) break;
        KS_LOG(KsLogLvl::Info) << "Remove temporary operation directory: " << restore_directory << std::endl;
        boost::system::error_code ec;
        fs::remove_all(restore_directory, ec);
        break;
    }
    case ApplyReplica:
        remove_reference_snapshot_directory();
        break;
    default:
        break;
    }
}

bool KsModuleUniversal::need_esign_for_operation(KsModuleOperations op) { return op == VerifyInClientDefinedStorage; }

bool KsModuleUniversal::init(int argc, char** argv) {
    // The handler goes in before anything else, so every later step runs with it in place.
    install_signal_handler();
    if (!parse_module_options(argc, argv, options)) return false;

    const auto op = options.operation;
    // A need_esign run is only a query, so it skips loading the storages; preparation runs only
    // when at least one storage is defined.
    if ((op == Backup || op == Restore || op == DeleteFromClientDefinedStorage || op == VerifyInClientDefinedStorage) &&
        !options.need_esign) {
        if (!load_client_defined_storages()) {
            KS_LOG_FN(KsLogLvl::Error) << ": Can't load cliend defined storages info";
            return false;
        }
        if (!client_defined_storages.empty() && !client_defined_storage_prepare()) {
            KS_LOG_FN(KsLogLvl::Error) << ": can't prepare the module to work with client defined storage";
            return false;
        }
    }
    // Backup, restore and both replica operations load the specials with an empty name, while the
    // listing operations pass part_filename.
    if (op == Backup || op == Restore || op == CreateReplica || op == ApplyReplica) return load_specials("");
    if (op == ListAllResources || op == RestoreParameters || op == ListAllResourcesWithHeaders || op == ListHeaders)
        return load_specials(options.part_filename);
    return true;
}

unsigned KsModuleUniversal::run() {
    // This answers whether the operation needs an e-sign: 0 means it does, and 14 means it does
    // not.
    if (options.need_esign) return need_esign_for_operation(options.operation) ? 0 : 14;

    if (kestrel::module::is_task_operation(options.operation)) {
        std::cout << "MODULE PID:" << ::getpid() << std::endl;
    }
    // The operation's start and end are safe points too: a signal that came
    // where none was (a blocking read) is acted on here at the latest.
    kestrel::shutdown::safe_point();
    // Exit code 13 covers any exception out of the operation, with filesystem errors logged apart
    // from the rest.
    try {
        const unsigned code = run_dispatch();
        kestrel::shutdown::safe_point();
        return code;
    } catch (const fs::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": filesystem error: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": Database error: " << e.what();
    } catch (...) {
        // A module may throw anything; the client must still get an exit code.
        KS_LOG_FN(KsLogLvl::Error) << ": unknown exception";
    }
    kestrel::shutdown::safe_point();
    return 13;
}

bool KsModuleUniversal::config_check() {
    if (load_module_config()) return true;
    KS_LOG(KsLogLvl::Error) << "Unable to load configuration from config file.";
    return false;
}

// 0 for a clean run; 100 when `defect` was set, logged with a warning that completeness is not
// guaranteed.
unsigned KsModuleUniversal::finished_code() const {
    if (!defect) return 0;
    KS_LOG(KsLogLvl::Warning) << defect_warning;
    return 100;
}

// Exit codes: 2 means the configuration or a precondition failed, 3 an unsupported backup type,
// and 14, 15 and 16 a negative answer to the autonomous, dedup and archiving queries.
unsigned KsModuleUniversal::run_dispatch() {
    switch (options.operation) {
    case None:
        return 1;
    case CheckClient:
        if (!config_check()) return 2;
        return static_cast<unsigned>(check_client(true));
    case UpdateConfig:
        return upgrade_config() ? 0 : 1;
    case ListAllResources:
        if (!config_check()) return 2;
        return static_cast<unsigned>(list_all_resources());
    case ListAllResourcesWithHeaders:
        if (!config_check()) return 2;
        return static_cast<unsigned>(list_all_resources_with_header_labels());
    case ListHeaders:
        if (!config_check()) return 2;
        return static_cast<unsigned>(list_header_labels());
    case BackupTypeQuery:
        // Type 1 (full) is always accepted, types 2 and 3 only when the module declares
        // incremental or differential support, and any other value gets 3.
        switch (options.backup_type) {
        case 1:
            return 0;
        case 2:
            if (options.incremental_supported) return 0;
            KS_LOG(KsLogLvl::Error) << ": incremental backup is not supported by module " << options.module_name;
            return 3;
        case 3:
            if (options.differential_supported) return 0;
            KS_LOG(KsLogLvl::Error) << ": differential backup is not supported by module " << options.module_name;
            return 3;
        default:
            KS_LOG(KsLogLvl::Error) << ": unknown backup type!";
            return 3;
        }
    case DedupQuery:
        return options.dedup_supported ? 0 : 15;
    case ArchivingQuery:
        return options.archiving_supported ? 0 : 16;
    case Backup:
    case BackupList:
        return backup_sequence(false);
    case Restore:
        return restore_sequence();
    case CreateReplica:
    case CreateReplicaList:
        return backup_sequence(true);
    case ApplyReplica:
        return apply_replica_sequence();
    case ShowVersion:
        std::cout << kestrel::version_current.to_string() << std::endl;
        return 0;
    case ShowBackupOptions:
        autonomous_options();
        return 0;
    case AutonomousQuery:
        return options.autonomous_supported ? 0 : 14;
    case ShowModuleProperties:
        module_properties();
        return 0;
    case RestoreParameters:
        list_restore_parameters();
        return 0;
    case DeleteFromClientDefinedStorage:
        return delete_sequence();
    case VerifyInClientDefinedStorage:
        return verify_sequence();
    }
    // Reached only for a value outside the listed enumerators.
    return 1;
}

// Locking happens only for exclusive operations; the lock lives as long as `holder`, which the
// sequences keep on their own frame until they return.
bool KsModuleUniversal::lock_step(const std::string& name, std::shared_ptr<void>& holder) {
    if (!options.exclusive_operation) return true;
    if (!reassign_resource_locker(name)) return false;
    if (!try_lock_resource(holder)) {
        KS_LOG(KsLogLvl::Error) << "resource " << kestrel::as_quoted(name) << " is busy by another process!";
        return false;
    }
    KS_LOG(KsLogLvl::Debug) << "resource" << kestrel::as_quoted(name) << " locked.";
    return true;
}

// Exit codes: 2 for lock, configuration, missing resource or reference snapshot, 4 no temporary
// directory, 5 no archive name, 11 local restriction, 6 any backup step.
unsigned KsModuleUniversal::backup_sequence(bool replica) {
    std::shared_ptr<void> lock_holder;
    if (!lock_step(options.resource, lock_holder)) return 2;
    if (!config_check()) return 2;
    if (options.tmp_operation_directory.empty()) {
        KS_LOG(KsLogLvl::Error) << "Backup module: you must define tmp_operation_directory directory.";
        return 4;
    }
    if (options.archive_name.empty()) {
        KS_LOG(KsLogLvl::Error) << "Backup module: you must define archive name.";
        return 5;
    }
    // A failure here throws, and run() turns it into exit code 13.
    fs::create_directories(options.tmp_operation_directory);
    make_private_directory(snapshot_directory_path());
    make_private_directory(leveldb_directory_path());

    const std::string quoted_resource = kestrel::as_quoted(options.resource);
    // A single-resource operation checks its own resource; the list operations check every entry
    // of resource_list against the local restrictions read once.
    if (options.local_restrictions) {
        if (options.operation == Backup || options.operation == CreateReplica) {
            if (!check_local_restrictions()) {
                if (options.operation == Backup) {
                    KS_LOG(KsLogLvl::Error) << "Backup module:" << " Unable to backup this resource " << quoted_resource
                                            << "." << " Local restriction.";
                } else {
                    KS_LOG_FN(KsLogLvl::Error) << ": Backup module: " << "Unable to backup this resource "
                                               << quoted_resource << " due to the local restriction.";
                }
                return 11;
            }
        } else if (!options.resource_list.check_local_restrictions(read_local_restrictions())) {
            return 11;
        }
    }
    if (!resource_exists()) {
        KS_LOG(KsLogLvl::Error) << "Backup module: Unable to backup this resource " << quoted_resource << "."
                                << " Resource doesn't exist.";
        return 2;
    }
    if (!options.reference_snapshot.empty() && unpack_snapshot_file(options.reference_snapshot) != 0) {
        KS_LOG(KsLogLvl::Error) << "Backup module: Unable to unpack reference snapshot file: "
                                << kestrel::as_quoted(options.reference_snapshot) << ".";
        return 2;
    }
    if (!prepare_resource_before_backup(replica)) return 6;
    const bool ok = make_backup();
    // Release runs even after a failed backup, and its own failure returns 6 before the backup's
    // result is looked at.
    if (!release_resource_after_backup()) return 6;
    if (!ok) return 6;
    if (!close_backup(replica)) return 6;
    return finished_code();
}

// The lock is taken on the record id; a restore directory failure gives 7, and every later failure
// runs close_restore(true) and returns 7.
unsigned KsModuleUniversal::restore_sequence() {
    std::shared_ptr<void> lock_holder;
    if (!lock_step(options.record_id, lock_holder)) return 2;
    if (!config_check()) return 2;
    if (define_restore_directory() != 0) return 7;
    if (!options.meta_file.empty() && unpack_snapshot_file(options.meta_file) != 0) {
        KS_LOG(KsLogLvl::Error) << "Unable to unpack snapshot file: " << kestrel::as_quoted(options.meta_file) << ".";
        return 2;
    }
    auto failed = [this] {
        close_restore(true);
        return 7u;
    };
    if (!before_restore()) {
        // last_part is set before close_restore(true) runs, so that clean-up sees the run as the
        // final part.
        last_part = true;
        return failed();
    }
    const bool ok = make_restore(false);
    // after_restore runs even when the archiver failed: the module may have
    // its own clean-up there.
    const bool after_ok = after_restore();
    if (!after_ok || !ok) {
        last_part = true;
        return failed();
    }
    // Only the last part runs the final-file step and, unless deployment is skipped, deploys the
    // restored data.
    if (last_part) {
        if (!after_restore_last_file()) return failed();
        if (!without_deployment_restore && !deployment(false)) return failed();
    }
    // A restore without deployment only drops the reference snapshot directory; otherwise
    // close_restore(false) finishes the run.
    if (without_deployment_restore) {
        remove_reference_snapshot_directory();
    } else {
        close_restore(false);
    }
    return finished_code();
}

unsigned KsModuleUniversal::apply_replica_sequence() {
    std::shared_ptr<void> lock_holder;
    if (!lock_step(options.record_id, lock_holder)) return 2;
    if (!config_check()) return 2;
    // Unlike the other sequences, this one always unpacks meta_file, with no check for an empty
    // name.
    if (unpack_snapshot_file(options.meta_file) != 0) {
        KS_LOG(KsLogLvl::Error) << "Unable to unpack snapshot file: " << kestrel::as_quoted(options.meta_file) << ".";
        remove_reference_snapshot_directory();
        return 2;
    }
    // Every failure after unpacking removes the reference snapshot directory and returns 7.
    auto failed = [this] {
        remove_reference_snapshot_directory();
        return 7u;
    };
    if (!before_restore()) return failed();
    const bool ok = apply_replica();
    const bool after_ok = after_restore();
    if (!after_ok || !ok) return failed();
    if (!after_restore_last_file()) return failed();
    if (!deployment(true)) return failed();
    remove_reference_snapshot_directory();
    return finished_code();
}

// No lock is taken here; the exit codes are 14 for empty JSON, 12 for unparsable JSON or a failed
// delete, and 2 for the snapshot.
unsigned KsModuleUniversal::delete_sequence() {
    if (!config_check()) return 2;
    if (options.delete_json.empty()) {
        KS_LOG(KsLogLvl::Error) << "Empty json content";
        return 14;
    }
    ClientDefinedItems items;
    if (!parse_json_of_client_defined_storage(options.delete_json, items)) {
        KS_LOG_FN(KsLogLvl::Error) << ": can't parse json";
        return 12;
    }
    if (!options.meta_file.empty() && unpack_snapshot_file(options.meta_file) != 0) {
        KS_LOG(KsLogLvl::Error) << "Unable to unpack snapshot file: " << kestrel::as_quoted(options.meta_file) << ".";
        remove_reference_snapshot_directory();
        return 2;
    }
    const bool ok = delete_from_client_defined_storage(items);
    // The reference snapshot directory is removed whether or not the delete succeeded.
    remove_reference_snapshot_directory();
    return ok ? 0 : 12;
}

unsigned KsModuleUniversal::verify_sequence() {
    if (!config_check()) return 2;
    if (!options.meta_file.empty() && unpack_snapshot_file(options.meta_file) != 0) {
        KS_LOG(KsLogLvl::Error) << "Unable to unpack snapshot file: " << kestrel::as_quoted(options.meta_file) << ".";
        remove_reference_snapshot_directory();
        return 2;
    }
    // The reference snapshot directory is removed after verification whatever the result; a
    // failure gives 12.
    const bool ok = verify_in_client_defined_storage();
    remove_reference_snapshot_directory();
    return ok ? 0 : 12;
}

bool KsModuleUniversal::close_backup(bool replica) {
    try {
        // The leveldb directory goes before the snapshot is packed; a failure to remove it makes
        // the whole backup fail.
        fs::remove_all(leveldb_directory_path());
    } catch (const fs::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": filesystem error: " << e.what();
        return false;
    }
    if (pack_snapshot_file() != 0) {
        KS_LOG_FN(KsLogLvl::Error) << ": can't create the main snapshot file: ";
        return false;
    }

    // In an autonomous backup the archive is the main file; otherwise the snapshot is.
    const std::string main_file = options.autonomous ? archive_filename() : snapshot_filename();
    std::cout << "MAIN ARCHIVE FILENAME:" << main_file << '\n'
              << "MAIN SNAPSHOT FILENAME:" << snapshot_filename() << '\n'
              << "MAIN ARCHIVE SIGN FILENAME:" << archive_sign_filename() << std::endl;

    boost::system::error_code ec;
    // The listing runs only for a non-replica backup with file_list set and an existing main file;
    // its output is printed between the START and END markers.
    if (!replica && file_list && fs::exists(main_file, ec)) {
        const std::string command = listing_command();
        std::string output;
        // The archiver's listing goes whole to the client: neither deadline nor cap.
        if (ks_utils_common::execute_command(command, output, {std::chrono::seconds(0), 0}) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": command produced error: " << command;
            KS_LOG(KsLogLvl::Error) << "Command output start: ---------------------------------------------- ";
            KS_LOG(KsLogLvl::Error) << output;
            KS_LOG(KsLogLvl::Error) << "Command output end ------------------------------------------------- ";
            return false;
        }
        std::cout << "FILE LISTING START:" << '\n' << output << "FILE LISTING END" << std::endl;
    }

    try {
        fs::remove_all(snapshot_directory_path());
        // Removing the reference snapshot directory can throw; the catch below turns any removal
        // failure into a failed close.
        if (!reference_snapshot_directory.empty() && fs::exists(reference_snapshot_directory)) {
            KS_LOG(KsLogLvl::Info) << "Remove obsolete file: " << reference_snapshot_directory << std::endl;
            fs::remove_all(reference_snapshot_directory);
        }
    } catch (const fs::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": filesystem error: " << e.what();
        return false;
    }

    if (options.archiving_supported && options.archiving) {
        // Archiving deletes the resource: never on the strength of a backup
        // the archiver could not vouch for.
        if (defect)
            KS_LOG(KsLogLvl::Warning) << "Archiving of the resource '" << options.resource
                                      << "' skipped: the archiver marked the backup as defective; the resource is kept";
        else
            make_archiving();
    }

    // backup_type 2 is reported as incremental and 3 as differential; any other value is reported
    // as a full backup.
    const char* kind = options.backup_type == 2   ? "an incremental"
                       : options.backup_type == 3 ? "a differential"
                                                  : "a full";
    KS_LOG(KsLogLvl::Info) << "The task to make " << kind << " backup of resource '" << options.resource
                           << "' completed successfully" << std::endl;
    return true;
}
