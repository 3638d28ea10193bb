// Scripts inside the VM over ssh, against a real OpenSSH server on loopback;
// a directory of the test stands in for the guest's file system.
#include <signal.h>

#include <gtest/gtest.h>


#include "openstack_module/group_command.h"
#include "openstack_module/ssh_runner.h"
#include "openstack_module/vm_scripts.h"
#include "tests/openstack_module/vm_scripts_support.h"

namespace kestrel_test {
namespace {

using kestrel::openstack::openstack_module_conf;

const std::string sig = "int KsModuleOpenstack::run_script_inside_vm_ssh(...)";
const std::string prep = "virtual bool KsModuleOpenstack::prepare_resource_before_backup(const bool&)";

// A zombie counts as gone: whether its parent has reaped it yet is not ours.
bool process_alive(const std::string& pid_text) {
    const std::string stat = read_text("/proc/" + std::to_string(std::stoi(pid_text)) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class SshScripts : public ScriptsTestBase {
protected:
    void SetUp() override {
        ScriptsTestBase::SetUp();
        sshd_ = std::make_unique<LoopbackSshd>(dir_, bin());
        if (!sshd_->reason().empty()) GTEST_SKIP() << sshd_->reason();
        guest_ = dir_ / "guest";
        fs::create_directories(guest_);
        config_.script_transport = "ssh";
        config_.ssh_user = "root";
        config_.ssh_key_file = (dir_ / "userkey").string();
        // The script's limit covers two logins (the test and the run): room
        // for a loaded machine, where one takes seconds.
        config_.ssh_connection_timeout = 15;
        // Each guest script writes the arguments it got, one per line.
        script("ok.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (guest_ / "ok.args").string() +
                            "'\nexit 0\n");
        script("fail3.sh", "echo 'disk busy'\nexit 3\n");
        script("slow.sh", "echo $$ > '" + (guest_ / "slow.pid").string() + "'\nsleep 60 &\necho $! > '" +
                              (guest_ / "sleep.pid").string() + "'\nwait\n");
    }
    void TearDown() override {
        sshd_.reset();
        ScriptsTestBase::TearDown();
    }

    std::string script(const std::string& name, const std::string& body) {
        const fs::path path = guest_ / name;
        fs::create_directories(path.parent_path());
        write_text(path, "#!/bin/sh\n" + body, true);
        return path.string();
    }
    int run(const std::string& script, const std::string& arguments, unsigned timeout,
            const std::string& address = "127.0.0.1") {
        arguments_ = arguments;
        return kestrel::openstack::run_script_inside_vm_ssh(sig, config_, address, script, arguments_, timeout);
    }
    server_conf server_with(std::vector<std::string> addresses) {
        server_conf server;
        server.id = "5d4a1e2c-0000-4000-8000-000000000001";
        for (auto& text : addresses) {
            vm_address address;
            address.address = text;
            server.addresses.push_back(address);
        }
        return server;
    }

    std::unique_ptr<LoopbackSshd> sshd_;
    fs::path guest_;
    conf config_;
    std::string arguments_;
};

TEST_F(SshScripts, ScriptRunsWithItsArgumentAsOneWord) {
    EXPECT_EQ(run((guest_ / "ok.sh").string(), "before", 5), 0) << log().dump() << sshd_->server_log();
    EXPECT_EQ(read_lines(guest_ / "ok.args"), std::vector<std::string>{"before"});
    EXPECT_FALSE(log().contains("Error"));
}

TEST_F(SshScripts, NonZeroExitIsReportedWithTheOutput) {
    EXPECT_EQ(run((guest_ / "fail3.sh").string(), "before", 5), 1);
    EXPECT_TRUE(log().contains("Error: " + sig + ": failed to execute remote ssh command: " +
                               (guest_ / "fail3.sh").string() + " 'before', return code: 3, command output: "
                               "'disk busy\n'"))
        << log().dump();
}

TEST_F(SshScripts, TimeOutEndsTheLocalAndTheRemoteProcessGroups) {
    // Error lines fold runs of blanks, so the message shows one blank before
    // "timmeout". The limit leaves a loaded machine time to log in twice.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run((guest_ / "slow.sh").string(), "before", 2), 1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(log().contains("Error: " + sig + ": failed to execute remote ssh command: " +
                               (guest_ / "slow.sh").string() + " 'before', timmeout: 17 seconds"))
        << log().dump();
    EXPECT_LT(waited, std::chrono::seconds(40));

    ASSERT_TRUE(fs::exists(guest_ / "sleep.pid")) << log().dump();
    const std::string script_pid = read_lines(guest_ / "slow.pid").at(0);
    const std::string sleep_pid = read_lines(guest_ / "sleep.pid").at(0);
    // The remote kill is sent before the call returns; give the kernel a moment.
    for (int i = 0; i < 50 && (process_alive(script_pid) || process_alive(sleep_pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(process_alive(script_pid));
    EXPECT_FALSE(process_alive(sleep_pid));
}

// The script text is the operator's: it reaches the remote shell as written,
// arguments of its own included; only the module's arguments are quoted.
TEST_F(SshScripts, ScriptTextWithItsOwnArgumentsRunsAsWritten) {
    EXPECT_EQ(run((guest_ / "ok.sh").string() + " --flag 'two words'", "before", 5), 0) << log().dump();
    EXPECT_EQ(read_lines(guest_ / "ok.args"), (std::vector<std::string>{"--flag", "two words", "before"}));
}

TEST_F(SshScripts, HostileArgumentsUserAndAddressRunNothingExtra) {
    const std::string pwned = (dir_ / "pwned").string();
    const std::string path = script("-s.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                 (guest_ / "hostile.args").string() + "'\n");
    const std::string arguments = "-f ;touch " + pwned + "3 $(touch " + pwned + "4) `id` 'q\"";
    EXPECT_EQ(run(path, arguments, 5), 0) << log().dump();
    const std::vector<std::string> words{"-f", ";touch", pwned + "3", "$(touch", pwned + "4)", "`id`", "'q\""};
    EXPECT_EQ(read_lines(guest_ / "hostile.args"), words);

    // A user and an address that try to become ssh options or commands.
    config_.ssh_user = "root;touch " + pwned + "5";
    EXPECT_EQ(run(path, "before", 5), 1);
    config_.ssh_user = "root";
    EXPECT_EQ(run(path, "before", 5, "-oProxyCommand=touch " + pwned + "6"), 1);
    for (int i = 1; i <= 6; ++i) EXPECT_FALSE(fs::exists(pwned + std::to_string(i))) << i;
}

// A VM whose login shell hangs (its start-up file sleeps): the login test
// gives up at its deadline, once, and the script's limit covers the login.
TEST_F(SshScripts, LoginShellThatSleepsEndsAtTheLimit) {
    // A second server with keys of its own; the ssh wrapper now points at it.
    sshd_.reset();
    const fs::path slow = dir_ / "slow";
    fs::create_directories(slow);
    write_text(slow / "login", "sleep 20\n");
    sshd_ = std::make_unique<LoopbackSshd>(slow, bin(), "SetEnv BASH_ENV=" + (slow / "login").string() + "\n");
    if (!sshd_->reason().empty()) GTEST_SKIP() << sshd_->reason();
    config_.ssh_key_file = (slow / "userkey").string();

    EXPECT_FALSE(kestrel::openstack::test_ssh_connection("127.0.0.1", "root", 2, false, config_.ssh_key_file, false));
    EXPECT_TRUE(log().contains("Warning: Unable to connect via ssh to host: '127.0.0.1', the login did not finish "
                               "within 12 seconds"))
        << log().dump();
    EXPECT_FALSE(log().contains("Trying to use 'StrictHostKeyChecking=yes'"));

    log().clear();
    config_.ssh_connection_timeout = 2;
    EXPECT_EQ(run((guest_ / "ok.sh").string(), "before", 1), 1);
    EXPECT_TRUE(log().contains("the login did not finish within 3 seconds")) << log().dump();
    EXPECT_FALSE(fs::exists(guest_ / "ok.args"));
}

TEST_F(SshScripts, LoginTestReportsAndFallsBackToStrictHostKeyChecking) {
    using kestrel::openstack::test_ssh_connection;
    const std::string key = config_.ssh_key_file;
    EXPECT_TRUE(test_ssh_connection("127.0.0.1", "root", 5, true, key, false)) << log().dump();
    EXPECT_NE(read_text(dir_ / "known_hosts").find("[127.0.0.1]"), std::string::npos);  // accept-new added it

    log().clear();
    EXPECT_FALSE(test_ssh_connection("127.0.0.1", "nobody", 5, false, key, false));
    ASSERT_EQ(log().lines().size(), 2U) << log().dump();
    EXPECT_EQ(log().lines()[1].rfind("Warning: Unable to connect via ssh to host: '127.0.0.1'", 0), 0U);
    log().clear();
    EXPECT_FALSE(test_ssh_connection("127.0.0.1", "nobody", 5, true, key, false));
    EXPECT_TRUE(log().contains("Error: bool kestrel::openstack::test_ssh_connection(const std::string&, const "
                               "std::string&, unsigned int, bool, const std::string&, bool): Unable to connect via "
                               "ssh to host: '127.0.0.1'"))
        << log().dump();

    // An OpenSSH without "accept-new": the second try with "yes" works once
    // the host key is known.
    write_text(dir_ / "old_openssh", "");
    write_text(dir_ / "known_hosts", sshd_->known_hosts_line());
    log().clear();
    EXPECT_TRUE(test_ssh_connection("127.0.0.1", "root", 5, true, key, false)) << log().dump();
    EXPECT_TRUE(log().contains("Warning: Unable to connect via ssh to host: '127.0.0.1' using "
                               "'StrictHostKeyChecking=accept-new'. It looks like current version of OpenSSH below "
                               "7.6. Trying to use 'StrictHostKeyChecking=yes' parameter. Command output: "));
}

TEST_F(SshScripts, PhasesChooseTheFirstAddressThatAcceptsALogin) {
    openstack_module_conf settings;
    kestrel::openstack::VmScriptState state;
    const auto calls = kestrel::openstack::make_vm_script_calls(config_, "virsh", sig);
    // Nothing listens on 127.0.0.2; the default script is not in this "guest".
    auto server = server_with({"127.0.0.2", "127.0.0.1"});
    EXPECT_TRUE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server, nullptr, calls, state))
        << log().dump();
    EXPECT_EQ(state.ssh_address, "127.0.0.1");
    EXPECT_FALSE(state.default_script_exists);
    EXPECT_TRUE(log().contains("Info: Transport for remote script: ssh"));
    EXPECT_TRUE(log().contains("Info: Address to use for: 'ssh' transport: '127.0.0.1'"));

    settings.script_after_snapshot = (guest_ / "ok.sh").string();
    EXPECT_TRUE(kestrel::openstack::run_script_after_snapshot(prep, config_, settings, server, calls, state));
    EXPECT_EQ(read_lines(guest_ / "ok.args"), std::vector<std::string>{"after"});

    settings.script_before_snapshot = (guest_ / "fail3.sh").string();
    EXPECT_FALSE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server, nullptr, calls, state));
    EXPECT_TRUE(log().contains(" return code: 3"));
}

TEST_F(SshScripts, PhasesWithoutAReachableAddressOrUser) {
    openstack_module_conf settings;
    kestrel::openstack::VmScriptState state;
    const auto calls = kestrel::openstack::make_vm_script_calls(config_, "virsh", sig);
    auto server = server_with({"127.0.0.2"});

    EXPECT_TRUE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server, nullptr, calls, state));
    EXPECT_TRUE(log().contains("Warning: " + prep + ": unable to determine IP address of VM: "
                               "'5d4a1e2c-0000-4000-8000-000000000001' for transport: 'ssh'\nSkiping check of the "
                               "'/opt/kestrel/scripts/openstack.sh' existance"))
        << log().dump();
    EXPECT_TRUE(kestrel::openstack::run_script_after_snapshot(prep, config_, settings, server, calls, state));
    EXPECT_TRUE(log().contains("Info: Address to use for: 'ssh' transport: ''"));

    settings.script_before_snapshot = (guest_ / "ok.sh").string();
    EXPECT_FALSE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server, nullptr, calls, state));
    EXPECT_TRUE(log().contains("Error: " + prep + ": unable to determine IP address of VM: "
                               "'5d4a1e2c-0000-4000-8000-000000000001' for transport: 'ssh'"));
    EXPECT_FALSE(fs::exists(guest_ / "ok.args"));

    config_.ssh_user.clear();
    EXPECT_FALSE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server, nullptr, calls, state));
    EXPECT_TRUE(log().contains("Error: " + prep + ": remote user name for 'ssh' transpor is empty. You must define "
                               "remote user name to use 'ssh' transport"));
}

TEST(GroupCommand, OutputStatusAndTermination) {
    kestrel::module::GroupCommand done("echo out; echo err >&2; exit 7");
    ASSERT_TRUE(done.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(done.exit_status(), 7);
    EXPECT_EQ(done.output(), "out\nerr\n");

    // A child that ignores SIGTERM still goes with the group.
    kestrel::module::GroupCommand stuck("trap '' TERM; sleep 60 & echo $!; wait");
    for (int i = 0; i < 100 && stuck.output().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string child = stuck.output().substr(0, stuck.output().find('\n'));
    EXPECT_FALSE(stuck.wait_for(std::chrono::milliseconds(100)));
    stuck.terminate();
    // SIGKILL is delivered asynchronously: give a loaded machine a moment.
    for (int i = 0; i < 50 && process_alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(process_alive(child));
}

}  // namespace
}  // namespace kestrel_test
