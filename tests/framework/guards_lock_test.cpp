// Resource locks between processes, local restrictions and JSON resource lists.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "framework/local_restrictions.h"
#include "framework/resource_list.h"
#include "framework/resource_lock.h"
#include "guards_test_support.h"
#include "utils/process.h"

using namespace kestrel::module;
using guards_test::write_file;

class ResourceLock : public guards_test::RootTest {};

// The HMAC message is the module name followed directly by the resource name, with no separator:
// "ks_module_openstack" and "vm-1" are hashed as "ks_module_openstackvm-1". A return of 0 from
// execute_command is taken as the command's success.
TEST_F(ResourceLock, FileNameIsTheReversedHmacPrefix) {
    // The key every module process of the installation names its locks with:
    // the literal, so that a changed default fails here and not as two
    // processes locking different files for one resource.
    const std::string key =
        "130117687338097656167563100942032067019990519083194942067368387254712148286040939791331749200";
    // An independent HMAC-SHA-256: the openssl command line.
    std::string output;
    ASSERT_EQ(ks_utils_common::execute_command(
                  "printf %s 'ks_module_openstackvm-1' | openssl dgst -sha256 -hex -mac HMAC -macopt key:" + key, output),
              0);
    // openssl prints a label, a space and then the hex digest. The 64 characters after the last
    // space are the 32-byte digest, without the trailing newline.
    const std::string digest = output.substr(output.rfind(' ') + 1, 64);
    std::string reversed;
    // Reverses the byte order, not the character order: hex pairs are appended from last to first,
    // so a digest "a1b2…c3d4" gives "c3d4…a1b2". With 64 characters the loop runs 32 times and
    // stops once i reaches 0, so the unsigned counter never wraps.
    for (std::size_t i = digest.size(); i >= 2; i -= 2) reversed += digest.substr(i - 2, 2);

    const std::string name = resource_lock_file_handler::make_lock_file_name("ks_module_openstack", "vm-1");
    // The name keeps only the first 8 reversed characters, which are the digest's last 4 bytes.
    EXPECT_EQ(name, "Kestrel_MOD_mutex_" + reversed.substr(0, 8));
    // The full reversed hash is logged before it is truncated, so the log shows all 64 characters.
    EXPECT_TRUE(logged("module \"ks_module_openstack\" resource \"vm-1\" hash string is " + reversed +
                       ". will be truncated to 8 characters at begin."))
        << log();
    EXPECT_NE(resource_lock_file_handler::make_lock_file_name("ks_module_openstack", "vm-2"), name);
    EXPECT_NE(resource_lock_file_handler::make_lock_file_name("other_module", "vm-1"), name);
    EXPECT_EQ(resource_lock_file_handler::make_lock_file_path(name),
              root_ / "var" / "kestrel-modules" / name);
}

// The holder is given a full executable path and keeps only its base name as the module name. The
// child below passes the bare name, so both derive the same file.
TEST_F(ResourceLock, SecondProcessFindsTheResourceBusyAndTheFileGoesWithTheFirst) {
    resource_file_lock lock;
    ASSERT_TRUE(reassign_resource_locker("/opt/kestrel/bin/ks_module_openstack", "vm-1", lock));
    const std::filesystem::path file = lock.resource_lock_file_path();
    EXPECT_EQ(lock.module_name(), "ks_module_openstack");
    ASSERT_TRUE(std::filesystem::exists(file));
    ASSERT_TRUE(lock.try_lock());
    // accept_ownership adopts the lock that try_lock already took without locking again. Resetting
    // held therefore unlocks while lock still owns the file.
    auto held = std::make_unique<resource_file_scoped_lock>(lock, boost::interprocess::accept_ownership);

    // Exit code of a second process trying the same (and another) resource:
    // 2 busy, 0 obtained, 1 failure.
    auto second = [](const std::string& resource) {
        const pid_t pid = fork();
        if (pid == 0) {
            int code = 1;
            {
                resource_file_lock other;
                if (reassign_resource_locker("ks_module_openstack", resource, other))
                    code = other.try_lock() ? 0 : 2;
            }
            // _exit keeps the child from running the parent's gtest teardown and atexit handlers.
            _exit(code);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal yields -1, which is distinct from the 0, 1 and 2 it exits
        // with.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(second("vm-1"), 2);
    EXPECT_TRUE(std::filesystem::exists(file)) << "the busy process must not remove the holder's file";
    // A different resource hashes to its own file, so it is free while vm-1 is held.
    EXPECT_EQ(second("vm-2"), 0);

    held.reset();
    EXPECT_EQ(second("vm-1"), 0) << "free once the scoped lock is gone";
    { resource_file_lock released = std::move(lock); }
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ResourceLock, LockOnARemovedFileIsRefused) {
    // A process that opened the file just before its previous holder removed it
    // must not lock the dead file while another process locks the new one.
    resource_file_lock stale("mod", "vm-1");
    // Closing the race in the test's comment: stale has the file open when it is removed, and
    // fresh then creates a new file at the same path. stale must refuse because what it opened is
    // no longer the file at that path.
    const auto path = stale.resource_lock_file_path();
    std::filesystem::remove(path);
    resource_file_lock fresh("mod", "vm-1");
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(stale.try_lock());
    EXPECT_TRUE(fresh.try_lock());
    fresh.unlock();
}

TEST_F(ResourceLock, ReassignReleasesThePreviousLock) {
    resource_file_lock lock;
    ASSERT_TRUE(reassign_resource_locker("mod", "first", lock));
    const auto first = lock.resource_lock_file_path();
    // Reassigning an object that holds a file removes the first resource's file before the second
    // one is made.
    ASSERT_TRUE(reassign_resource_locker("mod", "second", lock));
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(lock.resource_lock_file_path()));
    EXPECT_EQ(lock.resource_name(), "second");
}

TEST_F(ResourceLock, UncreatableLockDirectoryFailsTheReassign) {
    // A regular file at var makes creating var/kestrel-modules fail.
    std::filesystem::remove_all(root_ / "var");
    write_file(root_ / "var", "a file where the directory should be");
    resource_file_lock lock;
    EXPECT_FALSE(reassign_resource_locker("mod", "vm \"1\"", lock));
    EXPECT_TRUE(logged("lock file parent directories creation at")) << log();
    // The resource is logged in quotes with its inner quotes escaped: vm "1" appears as "vm
    // \"1\"".
    EXPECT_TRUE(logged(": \"vm \\\"1\\\"\" resource locking failed (unable to prepare resources lock file parent "
                       "directories)!"))
        << log();
    // After a failed reassign the object has no file, so try_lock fails.
    EXPECT_FALSE(lock.try_lock());
}

// Tasks started together on a fresh installation all make the lock
// directory at once: each must get its lock, none may take the directory
// another made for a failure.
TEST_F(ResourceLock, TasksStartingTogetherOnAFreshRootAllGetTheirLocks) {
    constexpr int rounds = 40;
    constexpr int tasks = 6;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        // Every round starts with no lock directory, so all tasks race to create it.
        std::filesystem::remove_all(root_ / "var" / "kestrel-modules");
        int gate[2];
        // The pipe is a start gate: the children block in read until every write end is closed,
        // and then all see EOF at once.
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int t = 0; t < tasks; ++t) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char byte = 0;
                (void)::read(gate[0], &byte, 1);  // returns when the parent closes the gate
                resource_file_lock lock;
                ::_exit(reassign_resource_locker("mod", "vm-" + std::to_string(t), lock) && lock.try_lock() ? 0 : 1);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (const pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // A child counts as failed if it exits non-zero or is killed by a signal.
            failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    EXPECT_EQ(failed, 0) << log();
}

TEST_F(ResourceLock, DefaultLockHasNothingToLockOrRemove) {
    resource_file_lock lock;
    EXPECT_FALSE(lock.try_lock());
    // With no file, remove has nothing to do and reports success.
    EXPECT_TRUE(lock.remove());
    resource_file_scoped_lock empty;
    EXPECT_FALSE(empty.owns());
}

class LocalRestrictions : public guards_test::RootTest {};

TEST_F(LocalRestrictions, LinesAreTakenExactly) {
    const auto path = (root_ / "etc" / "kestrel_restriction.list.openstack").string();
    EXPECT_TRUE(read_local_restrictions(path).empty());
    // The file is split on newlines and kept verbatim: "vm-1 \n\nvm-2\n" gives "vm-1 ", "" and
    // "vm-2". The final newline adds no fourth entry.
    write_file(path, "vm-1 \n\nvm-2\n");
    const auto restrictions = read_local_restrictions(path);
    ASSERT_EQ(restrictions, (std::vector<std::string>{"vm-1 ", "", "vm-2"}));
    // check_local_restrictions returns true when the name is not restricted: "vm-1" differs from
    // "vm-1 ", so it passes.
    EXPECT_TRUE(check_local_restrictions(restrictions, "vm-1")) << "a trailing blank is part of the name";
    EXPECT_FALSE(check_local_restrictions(restrictions, "vm-2"));
    EXPECT_FALSE(check_local_restrictions(restrictions, ""));

    ResourceList list;
    write_file(root_ / "list.json", R"([{"path":"vm-3"},{"path":""}])");
    ASSERT_TRUE(list.parse_json_file((root_ / "list.json").string()));
    // One restricted path in the list fails the whole check and logs that path, here empty.
    EXPECT_FALSE(list.check_local_restrictions(restrictions)) << "the empty line restricts the empty path";
    EXPECT_TRUE(logged(": Unable to backup this resource from ResourceList: . Local restriction")) << log();
    EXPECT_TRUE(list.check_local_restrictions({"vm-1", "vm-4"}));
}

class ResourceListJson : public guards_test::RootTest {};

TEST_F(ResourceListJson, Documents) {
    struct Case {
        const char* name;
        // A null json means the case's file is never written.
        const char* json;  // nullptr: no file
        bool result;
        std::vector<std::string> paths;
        const char* message;
    };
    const Case cases[] = {
        {"array", R"([{"path":"a","x":1},{"path":"b"}])", true, {"a", "b"}, ""},
        {"object members", R"({"one":{"path":"a"},"two":{"name":"n","path":"b"}})", true, {"a", "b"}, ""},
        {"deeper paths ignored", R"([{"inner":{"path":"deep"}},{"path":"top"}])", true, {"top"}, ""},
        {"no path", R"([{"name":"a"}])", false, {}, ": there is no any resource in json file: "},
        {"syntax error", R"([{"path":"a"},)", false, {}, ": json parser error: "},
        {"missing file", nullptr, false, {}, ": resource list file does not exist: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        // File names come from the case index, list0.json to list5.json, so the missing-file case
        // reads list5.json, which no case writes.
        const auto path = root_ / (std::string("list") + std::to_string(&c - cases) + ".json");
        if (c.json) write_file(path, c.json);
        ResourceList list;
        EXPECT_EQ(list.parse_json_file(path.string()), c.result);
        EXPECT_EQ(list.paths(), c.paths);
        EXPECT_EQ(list.is_empty(), c.paths.empty());
        // An empty message means the case must log no error at all.
        if (*c.message != '\0')
            EXPECT_TRUE(logged(c.message)) << log();
        else
            EXPECT_FALSE(logged("Error: ")) << log();
    }
}

TEST_F(ResourceListJson, DeepNestingIsRefusedBeforeTheReaderRecursesIntoIt) {
    // Deep enough to overflow the stack of the recursive reader.
    write_file(root_ / "deep.json", std::string(100000, '['));
    ResourceList list;
    EXPECT_FALSE(list.parse_json_file((root_ / "deep.json").string()));
    EXPECT_TRUE(logged(": json parser error: ")) << log();
    EXPECT_TRUE(logged("nested deeper than 64 levels")) << log();

    // Closers do not buy depth, and brackets inside strings do not count.
    write_file(root_ / "closers.json", std::string(1000, ']') + std::string(100000, '['));
    EXPECT_FALSE(list.parse_json_file((root_ / "closers.json").string()));
    // The escaped quote does not end the string, so the '{' after it is also inside it. The path
    // is 1000 '[' followed by "{, and the depth never passes 2.
    write_file(root_ / "strings.json", R"([{"path":")" + std::string(1000, '[') + R"(\"{"}])");
    ASSERT_TRUE(list.parse_json_file((root_ / "strings.json").string())) << log();
    EXPECT_EQ(list.paths(), std::vector<std::string>{std::string(1000, '[') + "\"{"});
}

TEST_F(ResourceListJson, ReparseReplacesTheList) {
    ResourceList list;
    write_file(root_ / "a.json", R"([{"path":"a"}])");
    write_file(root_ / "b.json", R"([{"path":"b"}])");
    ASSERT_TRUE(list.parse_json_file((root_ / "a.json").string()));
    ASSERT_TRUE(list.parse_json_file((root_ / "b.json").string()));
    // Parsing again replaces the earlier paths rather than appending to them.
    EXPECT_EQ(list.paths(), std::vector<std::string>{"b"});
    EXPECT_EQ(list.size(), 1u);
}
