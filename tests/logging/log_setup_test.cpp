/*
 * Checks ks_log_install_default_destinations under the fixture root. It creates a missing log
 * directory with a private mode, names the log file after the program's base name, leaves an
 * existing directory's mode alone and does not create a missing root.
 */
#include "log_test_support.h"

#include "logging/log_setup.h"

#include <sys/stat.h>

using namespace kestrel_test;

namespace {

class LogSetupTest : public LogRootTest {
protected:
    std::filesystem::path log_dir() const { return root_ / "log"; }

    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        return st.st_mode & 07777;
    }
};

TEST_F(LogSetupTest, FreshRootGetsAPrivateLogDirectoryAndTheFirstMessage) {
    std::filesystem::remove_all(log_dir());
    write_config("Info");
    // Under umask 022 a directory created with default permissions would come out 0755, so finding
    // 0750 shows the call sets the mode itself.
    const mode_t old_mask = ::umask(022);
    ks_log_install_default_destinations("/opt/kestrel/bin/ks_module_openstack");
    ::umask(old_mask);

    EXPECT_EQ(mode_of(log_dir()), 0750u);
    KS_LOG(KsLogLvl::Warning) << "first";  // file only: nothing on the terminal
    EXPECT_EQ(strip_stamps(read_file(log_dir() / "ks_module_openstack.log")), "\033[1;33mWarning: first\033[0m\n");
}

TEST_F(LogSetupTest, ExistingLogDirectoryKeepsItsModeAndAMissingRootIsNotMade) {
    std::filesystem::permissions(log_dir(), std::filesystem::perms(0755));
    ks_log_install_default_destinations("ks_module_openstack");
    EXPECT_EQ(mode_of(log_dir()), 0755u);

    const auto absent = root_ / "not-installed";
    ::setenv("KESTREL_ROOT", absent.c_str(), 1);
    ks_log_install_default_destinations("ks_module_openstack");
    EXPECT_FALSE(std::filesystem::exists(absent));
}

}  // namespace
