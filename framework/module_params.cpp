// The module-parameters string (-e), the usage text and the module properties.
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <iostream>
#include <vector>

#include "framework/ks_module_universal.h"
#include "logging/ks_log.h"

namespace {

// Only the exact lowercase "t" and "true" count; "yes" or "True" give false.
bool is_true_flag(const std::string& value) { return value == "t" || value == "true"; }

// Prefix match, so "ignore_all" matches "ignore"; a value shorter than the keyword never matches.
bool starts_with_keyword(const std::string& value, const std::string& keyword) {
    return value.compare(0, keyword.size(), keyword) == 0;
}

}  // namespace

// Splits -e at commas and each item at its first colon, so a value may itself contain colons; e.g.
// "ksd_block_size:4096,use_snapshot:t" sets block_size to 4096 and use_snapshot.
void KsModuleUniversal::parce_param_string() {
    std::vector<std::string> items;
    boost::split(items, options.module_params, [](char c) { return c == ','; });
    for (const std::string& item : items) {
        // Empty items, as from a doubled or trailing comma, are skipped silently.
        if (item.empty()) continue;
        const auto colon = item.find(':');
        // An item without a colon or with nothing after it is logged and skipped.
        if (colon == std::string::npos || colon + 1 >= item.size()) {
            KS_LOG_FN(KsLogLvl::Warning) << ": " << "Separator '" << ":" << "' is not found in string: " << item << "\n";
            continue;
        }
        const std::string name = item.substr(0, colon);
        const std::string value = item.substr(colon + 1);

        if (name == "ksd_hash_algorithm") {
            hash_algorithm = value;
        } else if (name == "ksd_hash_length") {
            // Unlike the snapshot size below, a non-numeric value here lets std::stoi's exception
            // leave the method.
            hash_length = std::stoi(value);
        } else if (name == "ksd_block_size") {
            block_size = std::stoi(value);
        } else if (std::find(ksfd_flag_names.begin(), ksfd_flag_names.end(), name) != ksfd_flag_names.end()) {
            ksfd_flags[name] = value;
        } else if (name == "file_list") {
            file_list = is_true_flag(value);
        } else if (name == "numeric_owner") {
            numeric_owner = is_true_flag(value);
        } else if (name == "last") {
            // Unlike the flags above, only the exact word "true" sets last_part.
            last_part = value == "true";
        } else if (name == "tmp_catalog") {
            tmp_catalog = value;
        } else if (name == "without_deployment_restore") {
            // This and the next two parameters change their member in one direction only; any
            // other value leaves the earlier state.
            if (value == "yes") without_deployment_restore = true;
        } else if (name == "use_snapshot") {
            if (is_true_flag(value)) use_snapshot = true;
        } else if (name == "ignore_errors_snapshot") {
            if (value == "f" || value == "false") ignore_errors_snapshot = false;
        } else if (name == "snapshot_type") {
            // Only these three snapshot types are accepted; any other value keeps the previous
            // type.
            if (value == "lvm" || value == "dattobd" || value == "tatlin") {
                snapshot_type = value;
            } else {
                KS_LOG(KsLogLvl::Warning) << "Wrong value of " << "snapshot_type" << ", ignore...";
            }
        } else if (name == "snapshot_size" || name == "lvm_snapshot_size") {
            int size = 0;
            try {
                // Here a bad number is caught and the item skipped, leaving snapshot_size
                // unchanged.
                size = std::stoi(value);
            } catch (const std::exception&) {
                KS_LOG_FN(KsLogLvl::Error) << ": can't convert " << value << " to int";
                continue;
            }
            // Sizes below 1 fall back to 10, e.g. "snapshot_size:0" stores 10.
            if (size < 1) {
                KS_LOG(KsLogLvl::Warning) << "Wrong OS snaphot size: " << size << ", set to default value: " << 10
                                          << "%";
                size = 10;
            }
            snapshot_size = size;
            // The lvm_ form also turns snapshots on with the lvm type, whatever earlier items set.
            if (name == "lvm_snapshot_size") {
                use_snapshot = true;
                snapshot_type = "lvm";
            }
        } else {
            // Every name not matched above ends in special_params, the ones handled in this branch
            // included.
            if (name == "changing_files") {
                // Prefix match picks the mode: error 0, ignore 1, read 2; an unknown value leaves
                // the current mode, which starts at 0.
                if (starts_with_keyword(value, "error")) {
                    options.changing_files = 0;
                } else if (starts_with_keyword(value, "ignore")) {
                    options.changing_files = 1;
                } else if (starts_with_keyword(value, "read")) {
                    options.changing_files = 2;
                } else {
                    KS_LOG(KsLogLvl::Warning) << "Unknown value '" << value << "' for parameter " << "changing_files"
                                              << ". Default value set: " << "error";
                }
            } else if (name == "script_before_snapshot" || name == "script_after_snapshot" ||
                       name == "script_error_snapshot") {
                boost::system::error_code ec;
                // A script path is kept only when it names an existing regular file; otherwise it
                // is dropped without a log line but still reaches special_params.
                if (boost::filesystem::is_regular_file(value, ec)) {
                    if (name == "script_before_snapshot") script_before_snapshot = value;
                    if (name == "script_after_snapshot") script_after_snapshot = value;
                    if (name == "script_error_snapshot") script_error_snapshot = value;
                }
            }
            special_params.emplace(name, value);  // the first occurrence wins
        }
    }
    // Runs once after the whole string, so it sees every value set above.
    load_custom_module_parameters();
}

// Prints the version, the generic option lines with a fixed indent, the compression legend and the
// replication forms, then hands over to usage_custom.
void KsModuleUniversal::usage(const std::string& program) {
    static const char* const indent = "       ";
    std::cout << "This utility is a part of Kestrel project\n";
    std::cout << "Version: " << get_full_module_version() << std::endl;
    std::cout << "Usage: " << program << std::endl;
    // Long lines are split into adjacent literals on purpose.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    static const char* const operations[] = {
        "-V (show version)",
        "-u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration file)",
        "-1 (Full backup supported? It returns 0 if yes)",
        "-2 (Incremental backup supported? It returns 0 if yes)",
        "-3 (Differential backup supported? It returns 0 if yes)",
        "-D (Is client-side deduplication supported? It returns 0 if yes",
        "-a (Does module support archiving? It returns 0 if yes",
        "-h (this message)",
        "-c (list header labels if module is not browsable)",
        "-l (list all resources at this client without headers if module is not browsable)",
        "-L (list all resources at this client with headers if module is not browsable)",
        "-1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m media_server -T "
        "task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] (create full "
        "backup or make archiving with -a option )",
        "-2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server -T "
        "task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p parallelism "
        "] (create incremental backup)",
        "-3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server -T "
        "task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p parallelism "
        "] (create differential backup)",
        "-r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] [ -p parallelism ] -d "
        "destination_directory [ -i archive_to_patch ] (restore record ID)",
        "-t (check the ability to run the module on this client)",
        "--show-backup-options (show supported module special backup options)",
        "--show-module-properties",
        "-o (List restore options)",
        "--autonomous (Autonomous mode supported? It returns 0 if yes)",
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    for (const char* line : operations) std::cout << indent << line << std::endl;
    // These numbers match the modes compress_mode_str returns for 1 to 4.
    std::cout << "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best" << std::endl;
    static const char* const replication[] = {
        "Remote replication: ",
        "-A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d tmp_operation_directory -m "
        "media_server -T task_id -n archive_name [ -p parallelism ] (create replica) ",
        "-R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d destination_resource -m media_server "
        "[ -p parallelism ] (apply remote replica)",
    };
    for (const char* line : replication) std::cout << indent << line << std::endl;
    usage_custom();
}

// Prints one true or false line per property from options, then the restriction list path, which
// ends with a flush and no newline.
void KsModuleUniversal::module_properties() {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    std::cout << "Module properties:" << std::endl << std::endl;
    std::cout << "Only one data source backup operation is allowed at one time       : "
              << flag(options.exclusive_operation) << std::endl;
    std::cout << "Does the module support working in the client's autonomous mode    : "
              << flag(options.autonomous_supported) << std::endl;
    std::cout << "Does the module support incremental backup                         : "
              << flag(options.incremental_supported) << std::endl;
    std::cout << "Does the module support differential backup                        : "
              << flag(options.differential_supported) << std::endl;
    std::cout << "Does this module support deduplication                             : "
              << flag(options.dedup_supported) << std::endl;
    std::cout << "Does this module support archiving                                 : "
              << flag(options.archiving_supported) << std::endl;
    std::cout << "Location of the restriction list                                   : "
              << options.restriction_list_path << std::flush;
}
