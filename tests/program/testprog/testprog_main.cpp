// A backup module over a plain directory, for whole-program tests of the
// framework: the resource (-b) is a directory whose regular files are
// archived; a restore copies the restored files into the directory named by
// the module parameter "target". Every module call is appended to the file
// named by $TESTPROG_CALLS.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "framework/ks_module_universal.h"
#include "logging/ks_log.h"
#include "logging/log_setup.h"

namespace fs = std::filesystem;

namespace {

// Appends the call name as one line to the file named by TESTPROG_CALLS, reopening it in append
// mode each time; when the variable is unset or empty, nothing is written.
void record(const std::string& call) {
    if (const char* path = std::getenv("TESTPROG_CALLS"); path && *path) std::ofstream(path, std::ios::app) << call << "\n";
}

class DirectoryModule : public KsModuleUniversal {
public:
    using KsModuleUniversal::KsModuleUniversal;

    // Maps the full path of each regular file directly in the resource directory to its bare name,
    // skipping subdirectories without recursing. It writes "net-1" into net_uuids in the snapshot
    // directory. It then points resource_list_file at
    // "<tmp_operation_directory>/<archive_name>.ksfd.list" (for example "/t" and "a" give
    // "/t/a.ksfd.list") and returns add_to_ksfd_list_file's result.
    bool prepare_resource_before_backup(const bool& replica) override {
        record(replica ? "prepare(replica)" : "prepare");
        std::map<std::string, std::string> entries;
        for (const auto& entry : fs::directory_iterator(options.resource))
            if (entry.is_regular_file()) entries[entry.path().string()] = entry.path().filename().string();
        std::ofstream(fs::path(snapshot_directory_path()) / "net_uuids") << "net-1\n";
        options.resource_list_file = options.tmp_operation_directory + "/" + options.archive_name + ".ksfd.list";
        return add_to_ksfd_list_file(options.resource_list_file, entries, false);
    }
    // Removes the list file that prepare named. Removal errors go into ec, so this returns true
    // even when the file is absent or cannot be removed.
    bool release_resource_after_backup() override {
        record("release");
        std::error_code ec;
        if (!options.resource_list_file.empty()) fs::remove(options.resource_list_file, ec);
        return true;
    }
    bool load_module_config() override {
        record("load_config");
        return true;
    }
    void usage_custom() override {}
    int check_client(const bool&) override { return 0; }
    std::string get_full_module_version() override { return "testprog"; }
    int list_header_labels() override { return 0; }
    int list_all_resources() override { return 0; }
    int list_all_resources_with_header_labels() override { return 0; }
    // True only when the resource is a directory; a regular file of that name gives false.
    bool resource_exists() override {
        record("resource_exists");
        return fs::is_directory(options.resource);
    }
    bool before_restore() override {
        record("before_restore");
        return true;
    }
    bool after_restore() override {
        record("after_restore");
        return true;
    }
    bool after_restore_last_file() override {
        record("after_restore_last_file");
        return true;
    }
    // Fails when the "target" module parameter is missing. Otherwise it creates the target with
    // its parents and copies the regular files of tmp_operation_directory into it flat, replacing
    // files of the same name.
    bool deployment(const bool& replica) override {
        record(replica ? "deployment(replica)" : "deployment");
        std::string target;
        if (!find_special_param("target", target)) return false;
        fs::create_directories(target);
        for (const auto& entry : fs::directory_iterator(options.tmp_operation_directory))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), fs::path(target) / entry.path().filename(),
                              fs::copy_options::overwrite_existing);
        return true;
    }
    void autonomous_options() override {}
    void make_archiving() override { record("make_archiving"); }
};

}  // namespace

int main(int argc, char** argv) {
    // Names the log destinations after argv[0], with a fixed fallback when argc is zero or argv[0]
    // is null.
    ks_log_install_default_destinations(argc > 0 && argv[0] ? argv[0] : "ks_module_testprog");
    DirectoryModule module(kestrel::module::default_module_options());
    bool started = false;
    try {
        // An exception from init is logged and then handled like a failed init, so it also exits
        // with 14.
        started = module.init(argc, argv);
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
    }
    if (!started) {
        KS_LOG_FN(KsLogLvl::Error) << "Wrong combination of options";
        return 14;
    }
    // The module's run result becomes the process exit status.
    return static_cast<int>(module.run());
}
