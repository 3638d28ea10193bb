/*
 * Provides a throw-away environment for the framework tests. TempRoot makes a unique directory,
 * points KESTREL_ROOT and KSFD_STANDIN_MEDIA into it and copies the built ksfd program into its
 * bin directory. LogCapture redirects the global log destinations into an in-memory list, Argv
 * builds an argc/argv pair, and RecordingModule overrides the module hooks to record each call and
 * return a preset result. parsed_module ties these together by running the module's option parser
 * on an Argv. TempRoot and LogCapture change process-wide state in their constructors and undo it
 * in their destructors, so each should cover one test without overlapping another instance.
 */
#pragma once
// Shared pieces of the framework tests: a temporary installation root with
// the ksfd stand-in, captured log lines, argv building and a module that
// records the calls the framework makes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/ks_module_universal.h"
#include "logging/ks_log.h"

namespace fw_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/// A fresh KESTREL_ROOT with bin/ksfd (the stand-in) and a work directory.
class TempRoot {
public:
    TempRoot() {
        std::string pattern = (fs::temp_directory_path() / "ks_fw_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place and returns that buffer, giving each
        // TempRoot its own directory.
        root = mkdtemp(pattern.data());
        ::setenv("KESTREL_ROOT", root.c_str(), 1);
        ::setenv("KSFD_STANDIN_MEDIA", (root / "media").c_str(), 1);
        fs::create_directories(root / "bin");
        // KESTREL_BINARY_DIR comes from the build; the copy goes into a directory created just
        // above, so no existing target is in the way.
        fs::copy_file(fs::path(KESTREL_BINARY_DIR) / "standins" / "ksfd", root / "bin" / "ksfd");
        work = root / "work";
        fs::create_directories(work);
    }
    ~TempRoot() {
        // Unsets every variable a test may set for ksfd, including ones this class never set, so
        // the next test starts with ksfd's defaults.
        for (const char* name : {"KESTREL_ROOT", "KSFD_STANDIN_MEDIA", "KSFD_STANDIN_EXIT", "KSFD_STANDIN_FAIL",
                                 "KSFD_STANDIN_SIGNAL", "KSFD_STANDIN_SLEEP_MS", "KSFD_STANDIN_ARGS_LOG"})
            ::unsetenv(name);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    fs::path root;
    fs::path work;
};

/// Collects every log line while it lives (all levels down to Debug).
class LogCapture {
public:
    LogCapture() {
        // Resetting first removes loggers and levels left by an earlier test before the capturing
        // sink is installed.
        KsLogStream::reset_for_tests();
        KsLogStream::read_config_ = false;
        // The sink and the capture share the vector through shared_ptr, so neither can leave the
        // other holding a dangling reference.
        KsLogStream::set_default_loggers(std::make_unique<Sink>(lines_));
        KsLogStream::set_global_log_level(KsLogLvl::Debug);
    }
    ~LogCapture() { KsLogStream::reset_for_tests(); }

    [[nodiscard]] bool contains(const std::string& text) const {
        for (const auto& line : *lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Error lines are recognised only by containing the text "Error: ".
    [[nodiscard]] bool has_errors() const { return contains("Error: "); }
    /// Forgets the lines so far: each row of a table starts with an empty log.
    void clear() { lines_->clear(); }
    [[nodiscard]] std::string all() const {
        std::string text;
        // Lines are joined as written with no separator added, so any newlines come from the log
        // text itself.
        for (const auto& line : *lines_) text += line;
        return text;
    }

private:
    struct Sink : KsDestination::KsLogger {
        explicit Sink(std::shared_ptr<std::vector<std::string>> lines) : lines(std::move(lines)) {}
        int write_log_impl(const std::string& text) override {
            lines->push_back(text);
            return 0;
        }
        std::shared_ptr<std::vector<std::string>> lines;
    };
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

/// argv for the parser: the program name first.
class Argv {
public:
    // The program name is inserted before any pointer is taken, because inserting can move the
    // strings and invalidate data() pointers; args_ must not change afterwards.
    explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
        args_.insert(args_.begin(), "/opt/kestrel/bin/ks_module_openstack");
        for (auto& arg : args_) pointers_.push_back(arg.data());
        // The trailing null makes argv[argc] null, as for a real main.
        pointers_.push_back(nullptr);
    }
    [[nodiscard]] int argc() const { return static_cast<int>(args_.size()); }
    // Not const because the parser takes char**.
    [[nodiscard]] char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

/// A module whose operations record their calls and return what the test set.
/// By default preparation writes a file list of one small file.
class RecordingModule : public KsModuleUniversal {
public:
    explicit RecordingModule(const KsModuleOptions& opts) : KsModuleUniversal(opts) {}

    // Records each hook in call order, with the argument shown in the name, as in
    // "prepare(replica)" or "close_restore(true)".
    std::vector<std::string> calls;
    bool config_ok = true, exists_ok = true, prepare_ok = true, release_ok = true;
    bool before_ok = true, after_ok = true, last_ok = true, deploy_ok = true;
    // list_code is returned by all three list hooks.
    int client_code = 0, list_code = 0;
    // When set, replaces writing the default file list during preparation.
    std::function<bool()> on_prepare;

    // prepare_ok = false fails before on_prepare runs or any file list is written.
    bool prepare_resource_before_backup(const bool& replica) override {
        calls.push_back(replica ? "prepare(replica)" : "prepare");
        if (!prepare_ok) return false;
        if (on_prepare) return on_prepare();
        return write_default_list();
    }
    bool release_resource_after_backup() override {
        calls.push_back("release");
        return release_ok;
    }
    bool load_module_config() override {
        calls.push_back("load_config");
        return config_ok;
    }
    void usage_custom() override { calls.push_back("usage_custom"); }
    int check_client(const bool&) override {
        calls.push_back("check_client");
        return client_code;
    }
    std::string get_full_module_version() override { return "test-version"; }
    int list_header_labels() override {
        calls.push_back("list_header_labels");
        return list_code;
    }
    int list_all_resources() override {
        calls.push_back("list_all_resources");
        return list_code;
    }
    int list_all_resources_with_header_labels() override {
        calls.push_back("list_all_resources_with_header_labels");
        return list_code;
    }
    bool resource_exists() override {
        calls.push_back("resource_exists");
        return exists_ok;
    }
    bool before_restore() override {
        calls.push_back("before_restore");
        return before_ok;
    }
    bool after_restore() override {
        calls.push_back("after_restore");
        return after_ok;
    }
    bool after_restore_last_file() override {
        calls.push_back("after_restore_last_file");
        return last_ok;
    }
    bool deployment(const bool& replica) override {
        calls.push_back(replica ? "deployment(replica)" : "deployment");
        return deploy_ok;
    }
    void autonomous_options() override { calls.push_back("autonomous_options"); }
    void make_archiving() override { calls.push_back("make_archiving"); }
    void list_restore_parameters() override { calls.push_back("list_restore_parameters"); }
    void close_restore(bool failed) override {
        calls.push_back(failed ? "close_restore(true)" : "close_restore(false)");
        // The base close_restore still runs, so its effects remain part of what tests observe.
        KsModuleUniversal::close_restore(failed);
    }

    bool write_default_list() {
        // Writes "payload" to data.bin in the operation's temporary directory, points
        // resource_list_file at "<tmp dir>/<archive_name>.ksfd.list", and adds one entry pairing
        // the file's full path with the name data.bin; the options must already be filled in by
        // parsing.
        const fs::path data = fs::path(options.tmp_operation_directory) / "data.bin";
        write_text(data, "payload");
        options.resource_list_file = options.tmp_operation_directory + "/" + options.archive_name + ".ksfd.list";
        return add_to_ksfd_list_file(options.resource_list_file, {{data.string(), "data.bin"}}, false);
    }
};

/// Parses `args` into a fresh module with the program's default options.
inline std::unique_ptr<RecordingModule> parsed_module(const std::vector<std::string>& args, bool* ok = nullptr) {
    // Starts from the program's default options and lets the parser write into module->options in
    // place.
    auto module = std::make_unique<RecordingModule>(kestrel::module::default_module_options());
    Argv argv(args);
    const bool result = module->parse_module_options(argv.argc(), argv.argv(), module->options);
    // ok is optional; pass a pointer only when the parse result matters.
    if (ok) *ok = result;
    return module;
}

}  // namespace fw_test
