// What the module writes in the task's operation directory: private whatever
// umask the agent passes down, and never through a link planted there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "openstack_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
using kestrel_test::OpenstackBackupProgram;
using ::testing::HasSubstr;

struct UmaskScope {
    explicit UmaskScope(::mode_t mask) : saved(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved); }
    ::mode_t saved;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Entries below `top` (not `top` itself, which is the agent's) that others
// may read or write; the archiver's own files need only be unwritable.
std::vector<std::string> open_to_others(const fs::path& top) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const auto perms = static_cast<unsigned>(entry.symlink_status().permissions());
        const std::string name = entry.path().filename().string();
        const bool archiver_file = name.ends_with(".ksfd") || name.ends_with(".meta");
        if ((perms & (archiver_file ? 022U : 077U)) != 0)
            found.push_back(entry.path().string() + " " + std::to_string(perms));
    }
    return found;
}

// Under umask 000 a backup and a restore (a first part, so that its directory
// stays to be looked at) leave nothing open to others, the log included.
TEST_F(OpenstackBackupProgram, FilesArePrivateWhateverTheUmask) {
    const UmaskScope open_mask(0);
    const std::string server = seed_server("SHUTOFF", 1);
    const fs::path work = root_ / "work";
    const auto backup_run = backup({"-1", "-b", server, "--autonomous", "-d", work.string(), "-n", "full1"});
    ASSERT_EQ(backup_run.status, 0) << backup_run.output;
    EXPECT_EQ(open_to_others(work), std::vector<std::string>{});
    EXPECT_EQ(open_to_others(root_ / "log"), std::vector<std::string>{});
    EXPECT_EQ(static_cast<unsigned>(fs::status(work / "full1.ksfd").permissions()) & 044U, 044U)
        << "the archive keeps the archiver's 022";

    const fs::path restore_work = root_ / "restore";
    fs::create_directories(restore_work);
    const auto restore_run =
        devices_->run({KESTREL_PROGRAM, "-r", "full1", "--client-archive", (work / "full1.ksfd").string(),
                       "--autonomous", "-e", "last:false", "-d", restore_work.string(), "-M",
                       (work / "full1.snap").string()},
                      env());
    ASSERT_EQ(restore_run.status, 0) << restore_run.output;
    ASSERT_FALSE(fs::is_empty(restore_work)) << restore_run.output;
    EXPECT_EQ(open_to_others(restore_work), std::vector<std::string>{});
}

// A link where the module writes in a shared operation directory, planted
// or left from an earlier run, is refused with a message; its target keeps
// what it held.
TEST_F(OpenstackBackupProgram, LinksInTheOperationDirectoryAreRefused) {
    const std::string server = seed_server("SHUTOFF", 1);
    const fs::path work = root_ / "work";
    const fs::path victim = root_ / "victim";
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(victim) << "untouched";
    struct Case {
        const char* name;
        const char* link;
        fs::path target;
    };
    const Case cases[] = {
        {"links1", "links1.vm.config", victim},
        {"links2", "links2.snap_dir", elsewhere},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.link);
        fs::create_symlink(item.target, work / item.link);
        const auto result = backup({"-1", "-b", server, "--autonomous", "-d", work.string(), "-n", item.name});
        EXPECT_NE(result.status, 0) << result.output;
        EXPECT_THAT(result.output, HasSubstr("symbolic link " + (work / item.link).string()));
        EXPECT_TRUE(fs::is_symlink(work / item.link));
    }
    EXPECT_EQ(read_all(victim), "untouched");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // The restore directory: the archiver would unpack through it, the
    // clean-up remove through it.
    const auto backup_run = backup({"-1", "-b", server, "--autonomous", "-d", work.string(), "-n", "full1"});
    ASSERT_EQ(backup_run.status, 0) << backup_run.output;
    const fs::path restore_work = root_ / "restore";
    fs::create_directories(restore_work);
    fs::create_symlink(elsewhere, restore_work / "full1.rest");
    const auto restore_run =
        devices_->run({KESTREL_PROGRAM, "-r", "full1", "--client-archive", (work / "full1.ksfd").string(),
                       "--autonomous", "-e", "last:true", "-d", restore_work.string()},
                      env());
    EXPECT_EQ(restore_run.status, 7) << restore_run.output;
    EXPECT_THAT(restore_run.output, HasSubstr("symbolic link " + (restore_work / "full1.rest").string()));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
