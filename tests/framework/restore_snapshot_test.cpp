// Restore directory, sparse-file check and snapshot files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "framework/framework_support.h"
#include "utils/process.h"

namespace fw_test {
namespace {

using ::testing::HasSubstr;

// Fixture giving each test a temporary root, a log capture and a module with default options whose
// tmp_operation_directory is the work directory.
class RestoreHelpers : public ::testing::Test {
protected:
    TempRoot root;
    LogCapture log;
    RecordingModule module{kestrel::module::default_module_options()};
    // Members are initialised in declaration order, so tmp can read root.work only because root is
    // declared first.
    std::string tmp = root.work.string();

    // Set in SetUp so each test body starts from the default options with tmp_operation_directory
    // pointed at the work directory.
    void SetUp() override { module.options.tmp_operation_directory = tmp; }
};

// With a record ID the restore directory is <tmp>/<record_id>.rest; it is created and replaces
// tmp_operation_directory.
TEST_F(RestoreHelpers, RestoreDirectoryFromRecordId) {
    module.options.record_id = "42";
    EXPECT_EQ(module.define_restore_directory(), 0);
    EXPECT_EQ(module.options.tmp_operation_directory, tmp + "/42.rest");
    EXPECT_TRUE(fs::is_directory(tmp + "/42.rest"));
    std::string command;
    ASSERT_TRUE(module.make_restore_cmd(command, false));
    // The restore command passes the directory after -d with its dot backslash-escaped and appends
    // 2>&1.
    EXPECT_THAT(command, HasSubstr(" -d " + tmp + "/42\\.rest 2>&1"));
}

// In autonomous mode the name comes from the archive file, not the record ID: the .ksfd extension
// is dropped and, if a "_full_" marker appears in any case, only the text after the first marker
// up to the next one is kept, so a_full_b_full_c.ksfd gives b.
TEST_F(RestoreHelpers, AutonomousNamesFromArchiveFile) {
    const std::pair<std::string, std::string> cases[] = {
        {"/b/host_full_2024.ksfd", "2024"},
        {"/b/vm1.ksfd", "vm1"},
        {"HOST_FULL_x.ksfd", "x"},
        {"/b/a_full_b_full_c.ksfd", "b"},
        {"/b/name.with.dots.ksfd", "name.with.dots"},
    };
    for (const auto& [archive, name] : cases) {
        RecordingModule m(kestrel::module::default_module_options());
        m.options.tmp_operation_directory = tmp;
        m.options.autonomous = true;
        // record_id is set to show that autonomous mode ignores it.
        m.options.record_id = "ignored";
        m.options.archive_name = archive;
        EXPECT_EQ(m.define_restore_directory(), 0);
        EXPECT_EQ(m.options.tmp_operation_directory, tmp + "/" + name + ".rest") << archive;
    }
}

// archive_to_patch must name an existing <tmp>/<name>.rest: a missing one returns 1 and is not
// created, an existing one is reused as the operation directory.
TEST_F(RestoreHelpers, ArchiveToPatchMustExist) {
    module.options.archive_to_patch = "old";
    EXPECT_EQ(module.define_restore_directory(), 1);
    EXPECT_TRUE(log.contains(": catalog 'archive to patch' doesn't exist: " + tmp + "/old.rest"));
    EXPECT_FALSE(fs::exists(tmp + "/old.rest"));

    RecordingModule again(kestrel::module::default_module_options());
    again.options.tmp_operation_directory = tmp;
    again.options.archive_to_patch = "old";
    fs::create_directories(tmp + "/old.rest");
    EXPECT_EQ(again.define_restore_directory(), 0);
    EXPECT_EQ(again.options.tmp_operation_directory, tmp + "/old.rest");
}

// tmp_operation_directory is a regular file, so creating 42.rest under it fails; the filesystem
// error is logged and 1 returned.
TEST_F(RestoreHelpers, RestoreDirectoryCreationFailure) {
    write_text(root.work / "file", "x");
    module.options.tmp_operation_directory = tmp + "/file";
    module.options.record_id = "42";
    EXPECT_EQ(module.define_restore_directory(), 1);
    EXPECT_TRUE(log.contains(": filesystem error: "));
}

// close_restore(false) with last_part unset keeps the directory; with last_part set,
// close_restore(true) removes it and logs the removal.
TEST_F(RestoreHelpers, CloseRestoreRemovesDirectoryOnlyAfterLastPart) {
    module.options.operation = Restore;
    module.options.record_id = "42";
    ASSERT_EQ(module.define_restore_directory(), 0);
    module.close_restore(false);
    EXPECT_TRUE(fs::exists(tmp + "/42.rest"));
    module.last_part = true;
    module.close_restore(true);
    EXPECT_FALSE(fs::exists(tmp + "/42.rest"));
    EXPECT_TRUE(log.contains("Remove temporary operation directory: " + tmp + "/42.rest"));
}

// check_file_to_restore_for_sparse returns 0 for a fully written file and for a file it cannot
// examine (logging the error), and 7 for a sparse file.
TEST_F(RestoreHelpers, SparseFiles) {
    const fs::path dense = root.work / "dense.img";
    write_text(dense, std::string(8192, 'x'));
    EXPECT_EQ(module.check_file_to_restore_for_sparse(dense.string()), 0);

    EXPECT_EQ(module.check_file_to_restore_for_sparse((root.work / "missing.img").string()), 0);
    EXPECT_TRUE(log.contains(": unable to check sparse status of \"" + tmp + "/missing.img\" file, error: "));

    const fs::path sparse = root.work / "sparse.img";
    write_text(sparse, "");
    // resize_file grows the empty file to 64 MiB without writing data, leaving it without
    // allocated blocks.
    fs::resize_file(sparse, std::uintmax_t{64} * 1024 * 1024);
    EXPECT_EQ(module.check_file_to_restore_for_sparse(sparse.string()), 7);
    EXPECT_TRUE(log.contains(": file \"" + sparse.string() +
                             "\" is a sparse file, i.e. it doesn't contain all the data required for restore. "
                             "Probably it is not enough free space in a " + tmp + " folder. Free space is: "));
    // The share of free space of the restore directory's file system, in percent.
    std::smatch share;
    const std::string all = log.all();
    // The free share is logged with six decimals; it is compared within one percentage point
    // because free space may change between the log line and fs::space.
    ASSERT_TRUE(std::regex_search(all, share, std::regex("Free space is: ([0-9]+\\.[0-9]{6})%"))) << all;
    const fs::space_info space = fs::space(tmp);
    const double expected = 100.0 * static_cast<double>(space.free) / static_cast<double>(space.capacity);
    EXPECT_NEAR(std::stod(share[1]), expected, 1.0) << all;

    // When the restore directory cannot be examined the result is still 7, but the log gives
    // "Unknown" instead of a percentage.
    module.options.tmp_operation_directory = tmp + "/no/such/dir";
    EXPECT_EQ(module.check_file_to_restore_for_sparse(sparse.string()), 7);
    EXPECT_TRUE(log.contains(": unable to get space info of \"" + tmp + "/no/such/dir\", error: "));
    EXPECT_TRUE(log.contains("Free space is: Unknown"));
}

// Adds make_snap, which builds a .snap file for a given archive name the way a backup leaves it.
class SnapshotFiles : public RestoreHelpers {
protected:
    // A snapshot file as a backup leaves it: the meta file and a module file.
    fs::path make_snap(const std::string& archive) {
        // A separate module, so the fixture module's archive_name stays unset.
        RecordingModule m(kestrel::module::default_module_options());
        m.options.tmp_operation_directory = tmp;
        m.options.archive_name = archive;
        write_text(m.meta_filename(), "meta of " + archive);
        write_text(fs::path(m.snapshot_directory_path()) / "net_uuids", "n1");
        EXPECT_EQ(m.pack_snapshot_file(), 0) << log.all();
        // The snapshot directory is removed so a later unpack must rebuild it from the .snap file
        // alone.
        fs::remove_all(m.snapshot_directory_path());
        return m.snapshot_filename();
    }
};

// In server mode unpacking replaces any existing <tmp>/<name>.snap_dir, extracts the .snap there,
// points unpacked_snapshot at the .meta inside and deletes the .snap file.
TEST_F(SnapshotFiles, ServerModeUnpackReplacesDirectoryAndDeletesFile) {
    const fs::path snap = make_snap("prev");
    // A stale entry shows the old directory is removed rather than merged.
    fs::create_directories(root.work / "prev.snap_dir/stale");
    EXPECT_EQ(module.unpack_snapshot_file(snap.string()), 0) << log.all();
    EXPECT_EQ(module.reference_snapshot_directory_path(), tmp + "/prev.snap_dir");
    EXPECT_EQ(module.options.unpacked_snapshot, tmp + "/prev.snap_dir/prev.meta");
    EXPECT_EQ(read_text(root.work / "prev.snap_dir/net_uuids"), "n1");
    EXPECT_FALSE(fs::exists(root.work / "prev.snap_dir/stale"));
    EXPECT_TRUE(log.contains(": Removing already existing directory " + tmp + "/prev.snap_dir"));
    EXPECT_FALSE(fs::exists(snap));

    // remove_reference_snapshot_directory deletes the unpacked directory.
    module.remove_reference_snapshot_directory();
    EXPECT_FALSE(fs::exists(root.work / "prev.snap_dir"));
}

// In autonomous mode unpacking leaves the .snap file in place.
TEST_F(SnapshotFiles, AutonomousUnpackKeepsTheFile) {
    const fs::path snap = make_snap("prev");
    module.options.autonomous = true;
    EXPECT_EQ(module.unpack_snapshot_file(snap.string()), 0);
    EXPECT_TRUE(fs::exists(snap));
}

// A .meta name is treated as already unpacked: it is stored as is and the file system is not
// touched. Any other extension, none, or an empty name returns 12.
TEST_F(SnapshotFiles, NamesThatAreNotSnapFiles) {
    EXPECT_EQ(module.unpack_snapshot_file("/x/y.meta"), 0);
    EXPECT_EQ(module.options.unpacked_snapshot, "/x/y.meta");
    EXPECT_FALSE(fs::exists("/x"));
    for (const std::string name : {"/x/y.tar", "/x/noext", ""}) {
        EXPECT_EQ(module.unpack_snapshot_file(name), 12);
        EXPECT_TRUE(log.contains("Invalid snapshot file extension: \"" + name + "\""));
    }
}

// A tar archive without a .meta file and a file that is not a tar archive both return 12, with
// different log lines.
TEST_F(SnapshotFiles, SnapWithoutMetaOrUnreadable) {
    const fs::path dir = root.work / "src";
    write_text(dir / "other.txt", "x");
    std::string output;
    // Builds a gzip tar holding only other.txt beside the src directory.
    ASSERT_EQ(ks_utils_common::execute_command("cd " + dir.string() + " && /bin/tar czf ../nometa.snap .", output), 0);
    EXPECT_EQ(module.unpack_snapshot_file(tmp + "/nometa.snap"), 12);
    EXPECT_TRUE(log.contains("unpack_snapshot_file(const std::string&)Snapshot doesn't contain any metafile!"));

    write_text(root.work / "garbage.snap", "not a tar file");
    EXPECT_EQ(module.unpack_snapshot_file(tmp + "/garbage.snap"), 12);
    EXPECT_TRUE(log.contains("' returned code: "));
}

// Names with shell metacharacters must pass through pack and unpack as plain text; the marker file
// would exist only if the $(touch ...) in the directory name ran as a command.
TEST_F(SnapshotFiles, NamesWithShellCharactersStayLiteral) {
    const fs::path marker = root.work / "injected";
    module.options.tmp_operation_directory = tmp + "/d $(touch " + marker.string() + ")";
    module.options.archive_name = "a;b";
    write_text(module.meta_filename(), "meta");
    EXPECT_EQ(module.pack_snapshot_file(), 0) << log.all();
    EXPECT_TRUE(fs::exists(module.snapshot_filename()));
    EXPECT_EQ(module.unpack_snapshot_file(module.snapshot_filename()), 0) << log.all();
    EXPECT_EQ(read_text(module.options.unpacked_snapshot), "meta");
    EXPECT_FALSE(fs::exists(marker));
}

// Packing an existing empty snapshot directory succeeds; packing when the directory is absent
// returns 12.
TEST_F(SnapshotFiles, PackingAnEmptyDirectoryAndAMissingOne) {
    module.options.archive_name = "empty";
    fs::create_directories(module.snapshot_directory_path());
    EXPECT_EQ(module.pack_snapshot_file(), 0);
    module.options.archive_name = "missing";
    EXPECT_EQ(module.pack_snapshot_file(), 12);
    EXPECT_TRUE(log.contains("Unable to pack snapshot file:")) << log.all();
}

}  // namespace
}  // namespace fw_test
