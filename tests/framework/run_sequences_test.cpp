// run(): every operation's sequence of module calls and its exit code, with
// the ksfd stand-in as the archiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "framework/framework_support.h"

namespace fw_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Calls = std::vector<std::string>;

// Fixture that parses arguments into a module and runs it, keeping the stdout of the last run in
// out while parse output is thrown away.
class RunSequence : public ::testing::Test {
protected:
    TempRoot root;
    LogCapture log;
    // parse replaces the module, so each call starts with empty calls and fresh options.
    std::unique_ptr<RecordingModule> module;
    std::string out;

    // A failed parse marks the test failed through EXPECT_TRUE but still returns the module so the
    // caller can go on.
    RecordingModule& parse(const std::vector<std::string>& args) {
        bool ok = false;
        ::testing::internal::CaptureStdout();
        module = parsed_module(args, &ok);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok) << log.all();
        return *module;
    }
    // Returns run()'s exit code; out holds only what the most recent run printed.
    unsigned run() {
        ::testing::internal::CaptureStdout();
        const unsigned code = module->run();
        out = ::testing::internal::GetCapturedStdout();
        return code;
    }
    std::string work() const { return root.work.string(); }
    // Arguments for a full autonomous backup of "vm" into the work directory with archive name
    // "arch".
    std::vector<std::string> autonomous_backup() const {
        return {"-1", "-b", "vm", "--autonomous", "-d", work(), "-n", "arch"};
    }
};

// A successful autonomous backup calls load_config, resource_exists, prepare and release in that
// order, prints the module PID first, then the archive, snapshot and signature file names.
TEST_F(RunSequence, AutonomousBackupSucceeds) {
    parse(autonomous_backup());
    EXPECT_EQ(run(), 0u) << log.all();
    EXPECT_EQ(module->calls, (Calls{"load_config", "resource_exists", "prepare", "release"}));
    EXPECT_THAT(out, StartsWith("MODULE PID:" + std::to_string(::getpid()) + "\n"));
    EXPECT_THAT(out, HasSubstr("MAIN ARCHIVE FILENAME:" + work() + "/arch.ksfd\n"
                               "MAIN SNAPSHOT FILENAME:" + work() + "/arch.snap\n"
                               "MAIN ARCHIVE SIGN FILENAME:" + work() + "/arch.ksfd.signature\n"));
    EXPECT_TRUE(fs::exists(root.work / "arch.ksfd"));
    EXPECT_TRUE(fs::exists(root.work / "arch.snap"));
    // The snapshot directory is packed into arch.snap and then removed.
    EXPECT_FALSE(fs::exists(root.work / "arch.snap_dir"));
    EXPECT_TRUE(log.contains("The task to make a full backup of resource 'vm' completed successfully"));
}

TEST_F(RunSequence, ServerModeBackupNamesTheSnapshotAndListsFiles) {
    parse({"-1", "-b", "vm", "-m", "ms", "-T", "t1", "-d", work(), "-n", "arch", "-e", "file_list:true", "-a"});
    EXPECT_EQ(run(), 0u) << log.all();
    EXPECT_THAT(out, HasSubstr("MAIN ARCHIVE FILENAME:" + work() + "/arch.snap\n"
                               "MAIN SNAPSHOT FILENAME:" + work() + "/arch.snap\n"
                               "MAIN ARCHIVE SIGN FILENAME:" + work() + "/arch.signature\n"));
    // The listing needs the meta file, which is gone with the snapshot directory
    // only after the listing ran.
    EXPECT_THAT(out, HasSubstr("FILE LISTING START:\n7 data.bin\nFILE LISTING END\n"));
    EXPECT_EQ(module->calls.back(), "make_archiving");
    EXPECT_TRUE(fs::exists(root.root / "media/ms/arch"));
}

// Each case starts from a full autonomous backup in a fresh root, changes one thing, and checks
// the exit code, the calls made up to the failure and, where given, a log line.
TEST_F(RunSequence, BackupFailures) {
    struct Case {
        const char* name;
        std::function<void(RecordingModule&)> setup;
        // Archiver exit code requested through KSFD_STANDIN_EXIT; nullptr leaves the variable
        // unset.
        const char* ksfd_exit;
        unsigned code;
        Calls calls;
        std::string message;
    };
    // A failed prepare gives 6 without release, while an archiver exit of 1 still calls release
    // and gives 6; an archiver exit of 100 is passed on as 100.
    const Case cases[] = {
        {"config", [](RecordingModule& m) { m.config_ok = false; }, nullptr, 2, {"load_config"},
         "Unable to load configuration from config file."},
        {"no_tmp_dir", [](RecordingModule& m) { m.options.tmp_operation_directory.clear(); }, nullptr, 4,
         {"load_config"}, "Backup module: you must define tmp_operation_directory directory."},
        {"no_archive", [](RecordingModule& m) { m.options.archive_name.clear(); }, nullptr, 5, {"load_config"},
         "Backup module: you must define archive name."},
        {"missing_resource", [](RecordingModule& m) { m.exists_ok = false; }, nullptr, 2,
         {"load_config", "resource_exists"},
         "Backup module: Unable to backup this resource \"vm\". Resource doesn't exist."},
        {"preparation_skips_release", [](RecordingModule& m) { m.prepare_ok = false; }, nullptr, 6,
         {"load_config", "resource_exists", "prepare"}, ""},
        {"archiver_failure_still_releases", nullptr, "1", 6, {"load_config", "resource_exists", "prepare", "release"},
         "ksfd out: "},
        {"release_failure", [](RecordingModule& m) { m.release_ok = false; }, nullptr, 6,
         {"load_config", "resource_exists", "prepare", "release"}, ""},
        {"defect", nullptr, "100", 100, {"load_config", "resource_exists", "prepare", "release"},
         "The work of the module is completed without a guarantee of completeness and consistency of the data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot fresh;
        LogCapture case_log;
        parse({"-1", "-b", "vm", "--autonomous", "-d", fresh.work.string(), "-n", "arch"});
        if (c.setup) c.setup(*module);
        // Overwritten when set and unset at the end of each case so the next case does not inherit
        // it.
        if (c.ksfd_exit) ::setenv("KSFD_STANDIN_EXIT", c.ksfd_exit, 1);
        EXPECT_EQ(run(), c.code) << case_log.all();
        EXPECT_EQ(module->calls, c.calls);
        if (!c.message.empty()) EXPECT_TRUE(case_log.contains(c.message)) << case_log.all();
        ::unsetenv("KSFD_STANDIN_EXIT");
    }
}

// With -j the restriction list under etc refuses listed resources with exit 11 right after
// load_config; without -j it is not consulted.
TEST_F(RunSequence, LocalRestrictions) {
    write_text(root.root / "etc/kestrel_restriction.list.openstack", "vm \nvm\nother\n");
    // The list's second path is restricted, so the whole -B backup is refused.
    write_text(root.work / "list.json", R"([{"path": "a"}, {"path": "other"}])");
    struct Case {
        std::vector<std::string> args;
        unsigned code;
        std::string message;
    };
    const Case cases[] = {
        {{"-b", "vm", "-j"}, 11, "Backup module: Unable to backup this resource \"vm\". Local restriction."},
        {{"-A", "vm", "-j"}, 11,
         "backup_sequence(bool): Backup module: Unable to backup this resource \"vm\" due to the local restriction."},
        {{"-B", work() + "/list.json", "-j"}, 11, ": Unable to backup this resource from ResourceList: other"},
        {{"-b", "free", "-j"}, 0, ""},
        {{"-b", "vm"}, 0, ""},  // without -j nothing is restricted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        log.clear();
        std::vector<std::string> args = c.args;
        // The value of -d is pushed as an empty slot and then filled with work(); size()-3 is that
        // slot, since "-n" and "arch" follow it.
        for (const char* extra : {"-m", "ms", "-d", "", "-n", "arch"}) args.push_back(extra);
        args[args.size() - 3] = work();
        parse(args);
        EXPECT_EQ(run(), c.code) << log.all();
        if (!c.message.empty()) EXPECT_TRUE(log.contains(c.message)) << log.all();
        if (c.code == 0) {
            EXPECT_FALSE(log.contains("Unable to backup this resource")) << log.all();
        }
        // A refused resource stops the run before resource_exists.
        if (c.code == 11) EXPECT_EQ(module->calls, (Calls{"load_config"}));
    }
}

// Storage requests call only load_config: valid deletion JSON gives 0, JSON that is not an object
// 12, empty content 14, and a -M name without .snap 2.
TEST_F(RunSequence, StorageRequests) {
    struct Case {
        std::vector<std::string> args;
        unsigned code;
        std::string message;
    };
    const Case cases[] = {
        {{"--delete_from_client_defined_storage", R"({"x": "default:0@arch"})"}, 0, "Type: 3 arch"},
        {{"--delete_from_client_defined_storage", "[1]"}, 12, ": can't parse json"},
        {{"--delete_from_client_defined_storage", ""}, 14, "Empty json content"},
        {{"--delete_from_client_defined_storage", R"({"x": "default:0@arch"})", "-M", "/x/y.tar"}, 2,
         "Unable to unpack snapshot file: \"/x/y.tar\"."},
        {{"--verify_in_client_defined_storage", "--esign", "{}"}, 12, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        log.clear();
        parse(c.args);
        EXPECT_EQ(run(), c.code) << log.all();
        EXPECT_EQ(module->calls, (Calls{"load_config"}));
        if (!c.message.empty()) EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

// -A prepares with the replica flag and prints no file listing even with file_list:true.
TEST_F(RunSequence, ReplicaPreparesWithReplicaFlagAndSkipsListing) {
    parse({"-A", "vm", "-m", "ms", "-T", "t1", "-d", work(), "-n", "arch", "-e", "file_list:true"});
    EXPECT_EQ(run(), 0u) << log.all();
    EXPECT_EQ(module->calls, (Calls{"load_config", "resource_exists", "prepare(replica)", "release"}));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("FILE LISTING START:")));
}

// --need_esign only answers: 14 for a backup and 0 for a verify request, with no module calls and
// nothing printed.
TEST_F(RunSequence, NeedEsignAnswersWithoutRunning) {
    parse({"-b", "vm", "--need_esign"});
    EXPECT_EQ(run(), 14u);
    EXPECT_TRUE(module->calls.empty());
    EXPECT_EQ(out, "");
    parse({"--verify_in_client_defined_storage", "--need_esign"});
    EXPECT_EQ(run(), 0u);
    EXPECT_TRUE(module->calls.empty());
}

// Each unsupported capability query has its own code: incremental or differential 3, dedup 15,
// archiving 16, autonomous 14. -o lists restore parameters without loading the configuration, so a
// failing config still gives 0; --help gives 1.
TEST_F(RunSequence, QueriesAndListings) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(RecordingModule&)> setup;
        unsigned code;
        Calls calls;
        std::string message;
    };
    const Case cases[] = {
        {{"-1"}, nullptr, 0, {}, ""},
        {{"-2"}, [](RecordingModule& m) { m.options.incremental_supported = false; }, 3, {},
         ": incremental backup is not supported by module /opt/kestrel/bin/ks_module_openstack"},
        {{"-3"}, [](RecordingModule& m) { m.options.differential_supported = false; }, 3, {},
         ": differential backup is not supported by module "},
        {{"-D"}, [](RecordingModule& m) { m.options.dedup_supported = false; }, 15, {}, ""},
        {{"-a"}, [](RecordingModule& m) { m.options.archiving_supported = false; }, 16, {}, ""},
        {{"--autonomous"}, [](RecordingModule& m) { m.options.autonomous_supported = false; }, 14, {}, ""},
        {{"-t"}, [](RecordingModule& m) { m.client_code = 5; }, 5, {"load_config", "check_client"}, ""},
        {{"-l"}, [](RecordingModule& m) { m.list_code = 3; }, 3, {"load_config", "list_all_resources"}, ""},
        {{"-L"}, nullptr, 0, {"load_config", "list_all_resources_with_header_labels"}, ""},
        {{"-c"}, [](RecordingModule& m) { m.config_ok = false; }, 2, {"load_config"}, ""},
        {{"-o"}, [](RecordingModule& m) { m.config_ok = false; }, 0, {"list_restore_parameters"}, ""},
        {{"--show-backup-options"}, nullptr, 0, {"autonomous_options"}, ""},
        {{"--help"}, nullptr, 1, {"usage_custom"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        log.clear();
        parse(c.args);
        if (c.setup) c.setup(*module);
        EXPECT_EQ(run(), c.code);
        EXPECT_EQ(module->calls, c.calls);
        // None of these operations prints the PID line.
        EXPECT_THAT(out, ::testing::Not(HasSubstr("MODULE PID:")));
        if (!c.message.empty()) EXPECT_TRUE(log.contains(c.message)) << log.all();
        if (c.code == 0) {
            EXPECT_FALSE(log.has_errors()) << log.all();
        }
    }
    // -V prints only the version.
    parse({"-V"});
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(out, "2.1.1\n");
}

// An exception leaving a module hook is caught by run, logged as a database error and turned into
// exit code 13.
TEST_F(RunSequence, EscapingExceptionGives13) {
    parse(autonomous_backup());
    module->on_prepare = []() -> bool { throw std::runtime_error("boom"); };
    EXPECT_EQ(run(), 13u);
    EXPECT_TRUE(log.contains("unsigned int KsModuleUniversal::run(): Database error: boom"));
}

// A restore with the stand-in: first make an autonomous backup to restore from.
class RestoreSequence : public RunSequence {
protected:
    // The .ksfd made by SetUp, passed to each restore with --client-archive.
    std::string archive;

    // ASSERT_EQ ends the test if the backup to restore from fails.
    void SetUp() override {
        parse(autonomous_backup());
        ASSERT_EQ(run(), 0u) << log.all();
        archive = work() + "/arch.ksfd";
    }
    // Autonomous restore of record "rec" from archive into the work directory; extra arguments are
    // appended.
    RecordingModule& restore(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-r", "rec", "--autonomous", "--client-archive", archive, "-d", work()};
        args.insert(args.end(), extra.begin(), extra.end());
        return parse(args);
    }
    // Named after the archive stem, as define_restore_directory does in autonomous mode.
    fs::path restore_dir() const { return root.work / "arch.rest"; }
};

// last:true adds after_restore_last_file and deployment, and the restore directory is removed at
// the end.
TEST_F(RestoreSequence, LastPartDeploysAndRemovesTheDirectory) {
    restore({"-e", "last:true"});
    EXPECT_EQ(run(), 0u) << log.all();
    EXPECT_EQ(module->calls, (Calls{"load_config", "before_restore", "after_restore", "after_restore_last_file",
                                    "deployment", "close_restore(false)"}));
    EXPECT_THAT(out, HasSubstr("Unpacked: 7\n"));
    EXPECT_FALSE(fs::exists(restore_dir()));
    EXPECT_TRUE(log.contains("The archive 'rec' has been unpacked successfully"));
}

// Without last:true the directory is kept with the unpacked data for later parts.
TEST_F(RestoreSequence, NotLastPartKeepsTheDirectoryWithTheData) {
    restore();
    EXPECT_EQ(run(), 0u) << log.all();
    EXPECT_EQ(module->calls, (Calls{"load_config", "before_restore", "after_restore", "close_restore(false)"}));
    EXPECT_EQ(read_text(restore_dir() / "data.bin"), "payload");
}

// After an archiver failure after_restore still runs, close_restore(true) removes the directory,
// last_part is set and the exit code is 7.
TEST_F(RestoreSequence, ArchiverFailureStillCallsAfterRestore) {
    restore();
    ::setenv("KSFD_STANDIN_FAIL", "1", 1);
    EXPECT_EQ(run(), 7u);
    EXPECT_EQ(module->calls, (Calls{"load_config", "before_restore", "after_restore", "close_restore(true)"}));
    EXPECT_TRUE(module->last_part);
    EXPECT_FALSE(fs::exists(restore_dir()));
    EXPECT_TRUE(log.contains("ksfd out: ksfd: error: failure requested"));
}

// Any failing restore hook ends the chain with close_restore(true), exit code 7 and the directory
// removed.
TEST_F(RestoreSequence, ModuleFailures) {
    struct Case {
        const char* name;
        std::function<void(RecordingModule&)> setup;
        Calls calls;
    };
    const Case cases[] = {
        {"before_restore", [](RecordingModule& m) { m.before_ok = false; },
         {"load_config", "before_restore", "close_restore(true)"}},
        {"after_restore", [](RecordingModule& m) { m.after_ok = false; },
         {"load_config", "before_restore", "after_restore", "close_restore(true)"}},
        {"last_file", [](RecordingModule& m) { m.last_ok = false; },
         {"load_config", "before_restore", "after_restore", "after_restore_last_file", "close_restore(true)"}},
        {"deployment", [](RecordingModule& m) { m.deploy_ok = false; },
         {"load_config", "before_restore", "after_restore", "after_restore_last_file", "deployment",
          "close_restore(true)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore({"-e", "last:true"});
        c.setup(*module);
        EXPECT_EQ(run(), 7u);
        EXPECT_EQ(module->calls, c.calls);
        EXPECT_FALSE(fs::exists(restore_dir()));
    }
}

// without_deployment_restore skips deployment and close_restore, so the unpacked data stays in the
// directory.
TEST_F(RestoreSequence, WithoutDeploymentLeavesTheDirectory) {
    restore({"-e", "last:true,without_deployment_restore:yes"});
    EXPECT_EQ(run(), 0u) << log.all();
    EXPECT_EQ(module->calls, (Calls{"load_config", "before_restore", "after_restore", "after_restore_last_file"}));
    EXPECT_EQ(read_text(restore_dir() / "data.bin"), "payload");
}

// An archiver exit of 100 is passed on while the restore still closes normally.
TEST_F(RestoreSequence, DefectGives100) {
    restore({"-e", "last:true"});
    ::setenv("KSFD_STANDIN_EXIT", "100", 1);
    EXPECT_EQ(run(), 100u);
    EXPECT_EQ(module->calls.back(), "close_restore(false)");
}

// -M with a non-.snap name fails before before_restore with exit code 2.
TEST_F(RestoreSequence, BadMetaFileGives2) {
    restore({"-M", work() + "/arch.tar"});
    EXPECT_EQ(run(), 2u);
    EXPECT_EQ(module->calls, (Calls{"load_config"}));
    EXPECT_TRUE(log.contains("Invalid snapshot file extension: \"" + work() + "/arch.tar\""));
    EXPECT_TRUE(log.contains("Unable to unpack snapshot file: \"" + work() + "/arch.tar\"."));
}

// -R without -M tries to unpack an empty name and gives 2.
TEST_F(RunSequence, ApplyReplicaWithoutMetaFileGives2) {
    parse({"-R", "rec", "-m", "ms", "-d", work()});
    EXPECT_EQ(run(), 2u);
    EXPECT_EQ(module->calls, (Calls{"load_config"}));
    EXPECT_TRUE(log.contains("Unable to unpack snapshot file: \"\"."));
}

// A replica restore ends with deployment(replica), writes the data into the -d directory and
// removes the reference snapshot directory.
TEST_F(RunSequence, ApplyReplicaRunsTheReplicaRestore) {
    // A server-mode backup first: it leaves the archive under the media server.
    parse({"-1", "-b", "vm", "-m", "ms", "-T", "t1", "-d", work(), "-n", "rec"});
    ASSERT_EQ(run(), 0u) << log.all();
    const fs::path dst = root.work / "dst";
    fs::create_directories(dst);
    parse({"-R", "rec", "-m", "ms", "-T", "t1", "-d", dst.string(), "-M", work() + "/rec.snap"});
    EXPECT_EQ(run(), 0u) << log.all();
    EXPECT_EQ(module->calls, (Calls{"load_config", "before_restore", "after_restore", "after_restore_last_file",
                                    "deployment(replica)"}));
    EXPECT_EQ(read_text(dst / "data.bin"), "payload");
    EXPECT_FALSE(fs::exists(dst / "rec.snap_dir"));  // reference snapshot directory removed
}

}  // namespace
}  // namespace fw_test
