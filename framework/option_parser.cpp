// Command-line parsing: the option table and the combination rules, applied
// in a fixed order so that the result does not depend on the order in which
// the client agent wrote the options.
#include <boost/program_options.hpp>
#include <initializer_list>
#include <iostream>

#include "framework/ks_module_universal.h"
#include "framework/option_presence.h"
#include "logging/ks_log.h"

namespace po = boost::program_options;

namespace {

// Space-separated long names of the options the last parse named, each wrapped in its own spaces
// (" help  parallelism "). A search for " parallel " therefore cannot match inside " parallelism
// ". The string is a function-local static, so it is built on first use.
std::string& options_given() {
    static std::string names;
    return names;
}

// True when op equals a listed value; the enumerators in the list convert to int, so the
// comparison is on their integer values. An empty list gives false.
bool op_in(KsModuleOperations op, std::initializer_list<int> allowed) {
    for (int value : allowed)
        if (op == value) return true;
    return false;
}

// Binds each valued option straight to a field of o, so po::notify writes the parsed value there.
// Some options share a field: backup, backup-list, create-replica and create-replica-list fill
// resource; restore and apply-replica fill record_id; archive-name and client-archive fill
// archive_name.
po::options_description make_option_table(KsModuleOptions& o) {
    // 80 is the line width of the help text, and 40 is the least width kept for descriptions.
    po::options_description desc("Options description", 80, 40);
    auto str = [](std::string* field) { return po::value<std::string>(field); };
    // clang-format off
    desc.add_options()
        ("help,h", "this message")
        ("version,V", "show version")
        ("update-config,u", str(&o.update_config), "Update configuration file. Format: '<old config>:<new config>:<update config>' (Old config and/or update config may be empty. New config must be)")
        ("full,1", "Define full backup")
        ("incr,2", "Define inc backup")
        ("diff,3", "Define diff backup")
        ("autonomous", "Autonomous mode")
        ("show-backup-options", "Show special backup options for autonomous mode")
        ("show-module-properties", "Show module properties")
        ("create-replica,A", str(&o.resource), "Create a replica of resource")
        ("is-archiving-supported,a", "Is archiving supported?")
        ("backup,b", str(&o.resource), "Backup a resource")
        ("backup-list,B", str(&o.resource), "Path to a json file containing list of resources to backup")
        ("crypto,C", str(&o.crypto), "Crypto algorithm")
        ("list-headers,c", "List headers, if module is not browsable")
        ("is-dedup-supported,D", "Is deduplication supported?")
        ("tmp-operation-directory,d", str(&o.tmp_operation_directory), "Temporary operation directory")
        ("create-replica-list,E", str(&o.resource), "Path to a json file containing list of resources to replicate")
        ("module-params,e", str(&o.module_params), "Module parameters")
        ("archive-to-patch,i", str(&o.archive_to_patch), "Archive to patch")
        ("local-restrictions,j", "Enable local restrictions")
        ("key-file,k", str(&o.key_file), "Crypto algorithm")
        ("list-all-resource,l", "List all resource, if module is not browsable")
        ("list-all-resource--with-headers,L", "List all resource with headers, if module is not browsable")
        ("media-server,m", str(&o.media_server), "Define media server")
        ("archive-name,n", str(&o.archive_name), "Define created archive name")
        ("meta-file,M", str(&o.meta_file), "Define meta or snapshot file name")
        ("parallelism,p", po::value<std::uint32_t>(&o.parallelism), "Parallelism")
        ("apply-replica,R", str(&o.record_id), "Apply replica record ID")
        ("restore,r", str(&o.record_id), "Restore record ID")
        ("reference-snapshot,s", str(&o.reference_snapshot), "Reference snapshot")
        ("task-id,T", str(&o.task_id), "Task ID")
        ("check-client,t", "Check whether the module can work on the client")
        ("compress,z", po::value<std::int32_t>(&o.compress), "Compress")
        ("granular-list,f", str(&o.granular_list), "List of files for granular restore")
        ("granular-entities,g", str(&o.granular_entities), "List of entities for granular restore")
        ("dgst", "generate signature for backup")
        ("restore-parameters,o", "List restore parameters")
        ("memory-threshold,G", po::value<std::uint32_t>(&o.memory_threshold), "Allowed amount of memory")
        ("delete_from_client_defined_storage", str(&o.delete_json), "Delete the backup according to the json content from client defined storage")
        ("verify_in_client_defined_storage", "Verify the backup according to the json content in client defined storage")
        ("need_esign", "Check if esign info is needed for operation")
        ("sign_hash", str(&o.sign_hash), "Signature hash")
        ("esign", str(&o.esign), "Signature json")
        ("client-archive", str(&o.archive_name), "Archive name for client restore.")
        ("part-filename,F", str(&o.part_filename), "Part of the file name with secret.")
        ("SECRET_IDS,S", str(&o.secret_ids), "List of secret methods.");
    // clang-format on
    return desc;
}

// No option in the table has a default value, so a name is in vm only when the command line gave
// it.
bool given(const po::variables_map& vm, const char* name) { return vm.count(name) > 0; }

// An exclusive option may only be the first operation selected.
bool select_exclusive(KsModuleOptions& opts, KsModuleOperations op) {
    // A second exclusive option fails the whole parse: -V -t selects ShowVersion, and then
    // check-client finds an operation already set and returns false.
    if (opts.operation != None) return false;
    opts.operation = op;
    return true;
}

// The queries and one-shot operations, which take no resource.
bool select_query(const po::variables_map& vm, KsModuleOptions& opts) {
    // Each of these becomes the operation when given; any two of them together, or one with a
    // backup type, is rejected by select_exclusive.
    const std::pair<const char*, KsModuleOperations> plain_exclusive[] = {
        {"version", ShowVersion},
        {"update-config", UpdateConfig},
        {"list-headers", ListHeaders},
        {"list-all-resource--with-headers", ListAllResourcesWithHeaders},
        {"delete_from_client_defined_storage", DeleteFromClientDefinedStorage},
        {"verify_in_client_defined_storage", VerifyInClientDefinedStorage},
        {"show-backup-options", ShowBackupOptions},
        {"show-module-properties", ShowModuleProperties},
        {"check-client", CheckClient},
        {"list-all-resource", ListAllResources},
    };
    for (const auto& [name, value] : plain_exclusive)
        if (given(vm, name) && !select_exclusive(opts, value)) return false;

    // A backup type alone is a query, BackupTypeQuery, which records 1, 2 or 3 in backup_type.
    // select_resource and select_resource_list may then replace it, so -1 -b /data ends as Backup
    // with backup_type 1.
    const std::pair<const char*, std::int32_t> backup_types[] = {{"full", 1}, {"incr", 2}, {"diff", 3}};
    for (const auto& [name, type] : backup_types) {
        if (!given(vm, name)) continue;
        // Two backup types fail here, because the first one already set BackupTypeQuery.
        if (!select_exclusive(opts, BackupTypeQuery)) return false;
        opts.backup_type = type;
    }
    return !given(vm, "is-dedup-supported") || select_exclusive(opts, DedupQuery);
}

// A backup or replica of a resource list: after a backup type at most.
bool select_resource_list(KsModuleOptions& opts, KsModuleOperations selected) {
    // Only an empty selection or a backup-type query may precede a list; -b X -B list.json fails
    // because Backup is already set.
    if (!op_in(opts.operation, {None, BackupTypeQuery})) return false;
    opts.operation = selected;
    if (opts.resource.empty()) {
        KS_LOG_FN(KsLogLvl::Error) << ": resource is empty";
        return false;
    }
    // Fills resource_list from the file's "path" members; a missing file, a file that is not JSON,
    // or one that names no resource fails the parse.
    if (!opts.resource_list.parse_json_file(opts.resource)) {
        KS_LOG_FN(KsLogLvl::Error) << ": can't parse json file: " << opts.resource;
        return false;
    }
    return true;
}

// A backup or replica of one resource: after a backup type at most.
bool select_resource(KsModuleOptions& opts, KsModuleOperations selected) {
    // Same precedence as for lists: -2 -b /data gives Backup with backup_type 2, but -b X -A Y
    // fails because Backup is already set.
    if (!op_in(opts.operation, {None, BackupTypeQuery})) return false;
    opts.operation = selected;
    if (!opts.resource.empty()) return true;
    KS_LOG(KsLogLvl::Error) << "Resource is empty";
    return false;
}

// The operations on a resource or a record.
bool select_task(const po::variables_map& vm, KsModuleOptions& opts) {
    if (given(vm, "backup") && !select_resource(opts, Backup)) return false;
    if (given(vm, "backup-list") && !select_resource_list(opts, BackupList)) return false;
    // restore and apply-replica go through select_exclusive, so unlike a backup they cannot follow
    // a backup type; -1 -r 42 fails.
    if (given(vm, "restore")) {
        if (!select_exclusive(opts, Restore)) return false;
        if (opts.record_id.empty()) {
            KS_LOG(KsLogLvl::Error)
                << "You must define restore object, record ID in server mode or archive file for authonomous mode";
            return false;
        }
    }
    if (given(vm, "apply-replica")) {
        if (!select_exclusive(opts, ApplyReplica)) return false;
        if (opts.record_id.empty()) {
            KS_LOG(KsLogLvl::Error) << "Record ID is empty";
            return false;
        }
    }
    if (given(vm, "create-replica") && !select_resource(opts, CreateReplica)) return false;
    return !given(vm, "create-replica-list") || select_resource_list(opts, CreateReplicaList);
}

// How the selected operation runs: mode, directory, parameters, compression,
// restrictions, archive name and archiving.
bool apply_modes(const po::variables_map& vm, KsModuleOptions& opts) {
    // A reference, so the assignments below change opts.operation itself.
    auto& op = opts.operation;
    // --autonomous alone is a query. With Backup, BackupList or Restore it only sets the
    // autonomous flag, and with any other operation it fails the parse.
    if (given(vm, "autonomous")) {
        if (op == None) {
            op = AutonomousQuery;
        } else if (op_in(op, {Backup, BackupList, Restore})) {
            // po::notify has already filled media_server, even though its own option is checked
            // later in apply_sources, so the conflict is caught here.
            if (!opts.media_server.empty()) {
                KS_LOG(KsLogLvl::Error) << "Can't use media server with autonomous mode";
                return false;
            }
            opts.autonomous = true;
        } else {
            return false;
        }
    }
    if (given(vm, "tmp-operation-directory")) {
        // For ApplyReplica the directory is copied to destination_resource; for the other allowed
        // operations it stays only in tmp_operation_directory.
        if (op == ApplyReplica) {
            opts.destination_resource = opts.tmp_operation_directory;
        } else if (!op_in(op, {Backup, BackupList, Restore, CreateReplica, CreateReplicaList,
                               DeleteFromClientDefinedStorage})) {
            return false;
        }
    }
    if (given(vm, "module-params") &&
        !op_in(op, {Backup, BackupList, Restore, CreateReplica, CreateReplicaList, ApplyReplica,
                    DeleteFromClientDefinedStorage, VerifyInClientDefinedStorage}))
        return false;
    if (given(vm, "compress")) {
        if (!op_in(op, {Backup, BackupList, Restore, CreateReplica, CreateReplicaList, ApplyReplica})) return false;
        // Levels outside 1..4 fall back to 1: -z 0 and -z 9 both give 1, while -z 3 is kept.
        if (opts.compress < 1 || opts.compress > 4) opts.compress = 1;
    }
    if (given(vm, "local-restrictions")) {
        if (!op_in(op, {Backup, BackupList, CreateReplica, CreateReplicaList})) return false;
        opts.local_restrictions = true;
    }
    if (given(vm, "archive-name") && !op_in(op, {Backup, BackupList, CreateReplica, CreateReplicaList})) return false;
    // Alone this is a query. With a backup it turns archiving on only for backup_type 1, which
    // --full sets, so -1 -b /data -a passes and -2 -b /data -a fails.
    if (given(vm, "is-archiving-supported")) {
        if (op == None) {
            op = ArchivingQuery;
        } else if (op_in(op, {Backup, BackupList}) && opts.backup_type == 1) {
            opts.archiving = true;
            // The notice goes to standard output, not to the log.
            std::cout << "Archiving mode: the module '" << opts.module_name
                      << "' will delete the resource after the task is completed" << std::endl;
        } else {
            return false;
        }
    }
    return true;
}

// Where the data goes and comes from: reference snapshot, media server,
// task, granular list; then the flags that any operation may carry.
bool apply_sources(const po::variables_map& vm, KsModuleOptions& opts) {
    auto& op = opts.operation;
    // A reference snapshot needs a backup that is not full, and backup_type 1 comes from --full.
    if (given(vm, "reference-snapshot")) {
        if (!op_in(op, {Backup, BackupList})) return false;
        if (opts.backup_type == 1) {
            KS_LOG(KsLogLvl::Error) << "Reference snapshot cannot be defined for full backup.";
            return false;
        }
    }
    if (given(vm, "media-server")) {
        if (!op_in(op, {Backup, BackupList, Restore, CreateReplica, CreateReplicaList, ApplyReplica})) return false;
        // opts.autonomous was set in apply_modes, so this check relies on apply_modes running
        // first.
        if (opts.autonomous) {
            KS_LOG(KsLogLvl::Error) << "Can't use a media server with autonomous mode";
            return false;
        }
    }
    if (given(vm, "task-id")) {
        if (!op_in(op, {Backup, BackupList, Restore, CreateReplica, CreateReplicaList, ApplyReplica,
                        DeleteFromClientDefinedStorage, VerifyInClientDefinedStorage})) {
            KS_LOG(KsLogLvl::Error) << "Operation " << static_cast<int>(op) << " incompatible with task ID";
            return false;
        }
        // media_server is already filled by notify, so -T 7 -m host passes just as -m host -T 7
        // does. Client-defined storage operations and autonomous runs need no media server.
        if (opts.media_server.empty() && !op_in(op, {DeleteFromClientDefinedStorage, VerifyInClientDefinedStorage}) &&
            !opts.autonomous) {
            KS_LOG(KsLogLvl::Error) << "You must define media-server before task ID";
            return false;
        }
    }
    // Any operation other than Restore, including none, fails with --granular-list.
    if (given(vm, "granular-list") && op != Restore) {
        KS_LOG(KsLogLvl::Error) << "The '-r' option must also be specified for granular restore" << "\n";
        return false;
    }
    // With other operations --dgst is accepted and ignored.
    if (given(vm, "dgst") && op_in(op, {Backup, BackupList, CreateReplica, CreateReplicaList})) opts.dgst = true;
    // Checked last, so restore-parameters fails with any operation chosen before it; alone it
    // becomes the operation.
    if (given(vm, "restore-parameters") && !select_exclusive(opts, RestoreParameters)) return false;
    if (given(vm, "need_esign")) opts.need_esign = true;
    return true;
}

}  // namespace

// Wraps the name in spaces to match one whole entry of the recorded string; before any parse the
// string is empty and every query gives false.
bool kestrel::framework::option_given(const std::string& long_name) {
    return options_given().find(" " + long_name + " ") != std::string::npos;
}

// Replaces the previous record; the names must already be wrapped in spaces, as
// parse_module_options builds them.
void kestrel::framework::set_options_given(const std::string& long_names) { options_given() = long_names; }

bool KsModuleUniversal::parse_module_options(int argc, char** argv, KsModuleOptions& opts) {
    // argv[0] becomes the module name, or an empty string when argv is missing; usage and the
    // archiving notice print it.
    opts.module_name = (argc > 0 && argv && argv[0]) ? argv[0] : "";
    if (argc <= 1) {
        usage(opts.module_name);
        return false;
    }
    try {
        po::options_description desc = make_option_table(opts);
        po::variables_map vm;
        // An unknown option, or a value that does not convert (-p abc), throws and is caught below
        // as a std::exception.
        po::store(po::parse_command_line(argc, argv, desc), vm);
        // Writes the values into the fields of opts bound by make_option_table; every check below
        // reads those fields.
        po::notify(vm);
        std::string named;
        // Recorded before help is handled, so option_given also works for a --help run. vm
        // iterates its names in sorted order, so the string does not depend on the order of the
        // command line.
        for (const auto& [name, value] : vm) named += " " + name + " ";
        kestrel::framework::set_options_given(named);

        // --help wins over everything else: the table is printed and the parse succeeds without
        // selecting an operation.
        if (vm.count("help")) {
            usage(opts.module_name);
            std::cout << desc << std::endl;
            return true;
        }
        // In this order: the operation first, then what may go with it.
        if (!select_query(vm, opts) || !select_task(vm, opts) || !apply_modes(vm, opts) || !apply_sources(vm, opts))
            return false;

        // Reached only when every check above has passed.
        parce_param_string();
        return true;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
        return false;
    }
}
