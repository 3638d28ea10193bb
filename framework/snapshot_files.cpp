// Snapshot files of incremental backups: the task's snapshot directory packed
// with tar after a backup, and a given snapshot file unpacked before an
// operation as the reference snapshot.
#include <boost/filesystem.hpp>

#include "framework/command_words.h"
#include <ostream>

#include "framework/ks_module_universal.h"
#include "logging/ks_log.h"
#include "utils/no_follow.h"
#include "utils/process.h"
#include "utils/quoting.h"

namespace fs = boost::filesystem;

namespace {

// The snapshot of a large incremental chain holds the hashes of every
// block: packing it takes a while, but never an hour.
constexpr ks_utils_common::ChildBounds tar_bounds{std::chrono::hours(1), 64U << 10};

}  // namespace

int KsModuleUniversal::unpack_snapshot_file(const std::string& name) {
    KS_LOG_FN(KsLogLvl::Debug) << " : " << "unpacking: " << name;
    const fs::path file(name);
    const std::string extension = file.filename().extension().string();
    if (extension == ".meta") {
        options.unpacked_snapshot = name;
        return 0;
    }
    if (extension != ".snap") {
        KS_LOG(KsLogLvl::Error) << "Invalid snapshot file extension: " << kestrel::as_quoted(name);
        return 12;
    }

    // Errors while replacing the directory are left to run()'s handler.
    reference_snapshot_directory =
        options.tmp_operation_directory + "/" + file.filename().stem().string() + ".snap_dir";
    // The operation directory may be shared: a link in the directory's place
    // would send the unpacked files, and later their removal, elsewhere.
    std::string error;
    if (ks_utils_common::is_symbolic_link(reference_snapshot_directory)) {
        KS_LOG_FN(KsLogLvl::Error) << ": refusing the symbolic link " << reference_snapshot_directory;
        reference_snapshot_directory.clear();
        return 12;
    }
    if (fs::exists(reference_snapshot_directory)) {
        KS_LOG_FN(KsLogLvl::Warning) << ": Removing already existing directory " << reference_snapshot_directory;
        fs::remove_all(reference_snapshot_directory);
    }
    if (!options.tmp_operation_directory.empty()) fs::create_directories(options.tmp_operation_directory);
    if (!ks_utils_common::make_directory_no_follow(reference_snapshot_directory, error)) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << error;
        reference_snapshot_directory.clear();
        return 12;
    }

    const std::string command = "/bin/tar xzf " + kestrel::module::shielded_word(name) + " -C " +
                                kestrel::module::shielded_word(reference_snapshot_directory);
    std::string output;
    const int code = ks_utils_common::execute_command(command, output, tar_bounds);
    if (code != 0) {
        KS_LOG_FN(KsLogLvl::Error) << ": command: '" << command << "' returned code: " << code
                                   << " result: " << output;
        return 12;
    }

    // In server mode the client hands over a temporary copy; an autonomous
    // client keeps its own file.
    if (!(options.autonomous && client_defined_storages.empty())) {
        try {
            KS_LOG(KsLogLvl::Info) << "Removing obsolete snapshot file: " << name << std::endl;
            fs::remove(file);
        } catch (const fs::filesystem_error& e) {
            KS_LOG_FN(KsLogLvl::Error) << ": filesystem error: " << e.what();
            return 12;
        }
    }

    for (const fs::directory_entry& entry : fs::directory_iterator(reference_snapshot_directory)) {
        if (entry.path().extension() == ".meta") {
            options.unpacked_snapshot = entry.path().string();
            return 0;
        }
    }
    KS_LOG_FN(KsLogLvl::Debug) << ": command: '" << command << "' returned code: " << code << " result: " << output;
    KS_LOG_FN(KsLogLvl::Error) << "Snapshot doesn't contain any metafile!";
    return 12;
}

int KsModuleUniversal::pack_snapshot_file() const {
    using kestrel::module::command_word;
    // tar would write through a link planted in the file's place.
    if (ks_utils_common::is_symbolic_link(snapshot_filename())) {
        KS_LOG(KsLogLvl::Error) << "Unable to pack snapshot file: refusing the symbolic link " << snapshot_filename();
        return 12;
    }
    const std::string command = "cd " + command_word(snapshot_directory_path()) + " && " + "/bin/tar" + " czf " +
                                command_word(snapshot_filename()) + " .";
    std::string output;
    const int code = ks_utils_common::execute_command(command, output, tar_bounds);
    if (code == 0) return 0;
    KS_LOG_FN(KsLogLvl::Debug) << ": command: '" << command << "' returned code: " << code << " result: " << output;
    KS_LOG(KsLogLvl::Error) << "Unable to pack snapshot file: " << output;
    return 12;
}

std::string KsModuleUniversal::reference_snapshot_directory_path() const {
    KS_LOG_FN(KsLogLvl::Debug) << " : " << reference_snapshot_directory;
    return reference_snapshot_directory;
}

void KsModuleUniversal::remove_reference_snapshot_directory() {
    try {
        if (reference_snapshot_directory.empty() || !fs::exists(reference_snapshot_directory)) return;
        KS_LOG(KsLogLvl::Info) << "Remove obsolete snapshot directory: " << reference_snapshot_directory << std::endl;
        fs::remove_all(reference_snapshot_directory);
    } catch (const fs::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::filesystem: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception: " << e.what();
    }
}
