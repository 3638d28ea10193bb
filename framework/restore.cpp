// The framework's half of a restore: the restore directory, the archiver run
// and the clean-up.
#include <boost/algorithm/string/find.hpp>
#include <boost/filesystem.hpp>
#include <cstdio>

#include <ostream>

#include "framework/ks_module_universal.h"
#include "logging/ks_log.h"
#include "utils/no_follow.h"
#include "utils/quoting.h"
#include "utils/shutdown.h"
#include "utils/validation.h"

namespace fs = boost::filesystem;

namespace {

// Archive files of autonomous backups are named <host>_full_<id>...; the
// restore directory takes the part after the marker.
std::string autonomous_restore_name(const std::string& archive_name) {
    std::string stem = fs::path(archive_name).filename().stem().string();
    // Only the file name is searched: its last extension is dropped, and directories in the path
    // never match. ifind_first ignores case. An empty range means there is no marker, so the whole
    // stem names the directory.
    const auto first = boost::algorithm::ifind_first(stem, "_full_");
    if (first.empty()) return stem;
    // cppcheck-suppress mismatchingContainerExpression ; first points into stem
    const auto start = static_cast<std::size_t>(first.end() - stem.begin());
    // The name is the text after the first marker, cut at a second marker if there is one.
    // Example: "srv_full_42_full_x.tar" gives the stem "srv_full_42_full_x", then the rest
    // "42_full_x", then "42".
    std::string rest = stem.substr(start);
    const auto second = boost::algorithm::ifind_first(rest, "_full_");
    // cppcheck-suppress mismatchingContainerExpression ; second points into rest
    if (!second.empty()) rest.erase(static_cast<std::size_t>(second.begin() - rest.begin()));
    return rest;
}

}  // namespace

int KsModuleUniversal::define_restore_directory() {
    try {
        // Patching reuses the restore directory of the given archive instead of making one. That
        // directory must already exist and must not be a symbolic link; otherwise the result is 1.
        if (!options.archive_to_patch.empty()) {
            // options.tmp_operation_directory itself is extended, so later code that reads it sees
            // the restore directory rather than its parent.
            options.tmp_operation_directory += "/" + options.archive_to_patch + ".rest";
            if (ks_utils_common::is_symbolic_link(options.tmp_operation_directory)) {
                KS_LOG_FN(KsLogLvl::Error) << ": refusing the symbolic link " << options.tmp_operation_directory;
                return 1;
            }
            if (!fs::exists(options.tmp_operation_directory)) {
                KS_LOG_FN(KsLogLvl::Error) << ": catalog 'archive to patch' doesn't exist: "
                                           << options.tmp_operation_directory;
                return 1;
            }
            restore_directory = options.tmp_operation_directory;
        // Set only after restore_directory is known, so a shutdown treats the task as holding
        // files to undo instead of ending it early.
        kestrel::shutdown::set_holding(kestrel::shutdown::Holding::task_files, true);
            return 0;
        }
        // Autonomous runs without client-defined storages take the name from the archive file.
        // Other runs use the record id, e.g. "<parent>/<record_id>.rest".
        const std::string name = (options.autonomous && client_defined_storages.empty())
                                     ? autonomous_restore_name(options.archive_name)
                                     : options.record_id;
        // The parent is created first. The ".rest" directory itself comes from
        // make_directory_no_follow, which reports failure through error rather than by throwing.
        if (!options.tmp_operation_directory.empty()) fs::create_directories(options.tmp_operation_directory);
        options.tmp_operation_directory += "/" + name + ".rest";
        // The archiver unpacks here and the clean-up removes it: a link in its
        // place would send both elsewhere.
        std::string error;
        if (!ks_utils_common::make_directory_no_follow(options.tmp_operation_directory, error)) {
            KS_LOG_FN(KsLogLvl::Error) << ": " << error;
            return 1;
        }
        restore_directory = options.tmp_operation_directory;
        kestrel::shutdown::set_holding(kestrel::shutdown::Holding::task_files, true);
        return 0;
    } catch (const fs::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": filesystem error: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception: " << e.what();
    }
    return 1;
}

bool KsModuleUniversal::make_restore(bool replica) {
    try {
        std::string command;
        // make_restore_cmd builds the archiver command from the replica flag. If it fails, nothing
        // runs and the result is false.
        if (!make_restore_cmd(command, replica)) return false;
        std::string output;
        std::string last_value;
        // On failure the command and the archiver's output are logged. A replica run that succeeds
        // logs no unpacked line.
        const bool ok = run_ksfd_command(command, output, ksfd_pid, last_value);
        if (!ok) {
            KS_LOG_FN(KsLogLvl::Error) << ": " << command;
            KS_LOG(KsLogLvl::Error) << "ksfd out: " << output;
        } else if (!replica) {
            KS_LOG(KsLogLvl::Info) << "The archive '" << options.record_id << "' has been unpacked successfully" << std::endl;
        }
        return ok;
    } catch (const fs::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": filesystem error: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": std exception: " << e.what();
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
    }
    return false;
}

// Applying a replica is the restore path with replica set to true.
bool KsModuleUniversal::apply_replica() { return make_restore(true); }

void KsModuleUniversal::close_restore(bool /*failed*/) {
    // The reference snapshot directory is removed for every operation, before the restore-only
    // checks below.
    remove_reference_snapshot_directory();
    // The restore directory goes only for a restore, only on the last part, and only once
    // define_restore_directory has set it. Earlier parts keep it for the parts that follow.
    if (options.operation != Restore || !last_part || restore_directory.empty()) return;
    try {
        KS_LOG(KsLogLvl::Info) << "Remove temporary operation directory: " << restore_directory << std::endl;
        fs::remove_all(restore_directory);
    } catch (const fs::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::filesystem: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception: " << e.what();
    }
}

// Returns 0 when the file is not sparse or when its status cannot be read. Returns 7 when it is
// sparse, after logging the free space of the operation directory.
int KsModuleUniversal::check_file_to_restore_for_sparse(const std::string& path) const {
    bool sparse = false;
    std::string error;
    if (!ks_utils_common::is_sparse_file(path, sparse, error)) {
        KS_LOG_FN(KsLogLvl::Warning) << ": unable to check sparse status of " << kestrel::as_quoted(path)
                                     << " file, error: " << error;
        return 0;
    }
    if (!sparse) return 0;

    const std::filesystem::path directory(options.tmp_operation_directory);
    std::error_code ec;
    // The error_code overload keeps a failed query from throwing. Capacity then stays 0, and the
    // text below stays "Unknown".
    const std::filesystem::space_info space = std::filesystem::space(directory, ec);
    std::uintmax_t capacity = 0;
    std::uintmax_t free_space = 0;
    if (ec) {
        KS_LOG_FN(KsLogLvl::Warning) << ": unable to get space info of " << directory << ", error: " << ec.message();
    } else {
        capacity = space.capacity;
        free_space = space.free;
    }
    std::string free_text = "Unknown";
    if (capacity != 0) {
        char buffer[64];
        // Capacity 0 skips the division. Example: 25 GB free of 100 GB gives a ratio of 0.25,
        // printed as "25.000000%".
        const float ratio = static_cast<float>(free_space) / static_cast<float>(capacity);
        if (std::snprintf(buffer, sizeof buffer, "%f%%", ratio * 100) > 0) free_text = buffer;
    }
    KS_LOG_FN(KsLogLvl::Error) << ": file " << kestrel::as_quoted(path)
                               << " is a sparse file, i.e. it doesn't contain all the data required for restore."
                               << " Probably it is not enough free space in a " << options.tmp_operation_directory
                               << " folder. Free space is: " << free_text;
    return 7;
}
