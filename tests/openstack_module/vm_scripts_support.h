#pragma once
// Shared set-up of the suites of scripts run inside the VM: a private
// directory with a bin/ folder put first on PATH (stand-ins of virsh and
// ssh), captured log, polls without sleep, and an OpenSSH server on loopback
// for the ssh transport.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "openstack_api/log_capture.h"
#include "openstack_module/group_command.h"
#include "utils/poll_wait.h"
#include "utils/shell_word.h"

namespace kestrel_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& path, const std::string& text, bool executable = false) {
    std::ofstream(path) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

/// Lines of a file without their line ends.
inline std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// A temporary directory with bin/ first on PATH; restores PATH and the
/// sleeper afterwards.
class ScriptsTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vm_scripts_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(bin());
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
        previous_sleeper_ = kestrel::PollWait::set_sleeper([this](std::chrono::milliseconds interval) {
            sleeps_.push_back(interval);
        });
        log_ = std::make_unique<LogCapture>();
    }
    void TearDown() override {
        log_.reset();
        kestrel::PollWait::set_sleeper(previous_sleeper_);
        ::setenv("PATH", old_path_.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path bin() const { return dir_ / "bin"; }
    LogCapture& log() { return *log_; }

    fs::path dir_;
    std::vector<std::chrono::milliseconds> sleeps_;

private:
    std::string old_path_;
    kestrel::PollWait::Sleeper previous_sleeper_;
    std::unique_ptr<LogCapture> log_;
};

/// An OpenSSH server on a free loopback port, run as a child in a mount
/// namespace of its own (its privilege separation directory lives on a
/// private tmpfs), with a host key, a user key and an ssh wrapper on PATH
/// whose configuration points at them; `extra_config` ends the server's
/// configuration. `reason()` tells why it did not start.
class LoopbackSshd {
public:
    LoopbackSshd(const fs::path& dir, const fs::path& bin, const std::string& extra_config = "") : dir_(dir) {
        if (::getuid() != 0) {
            reason_ = "the OpenSSH server needs root for its privilege separation directory";
            return;
        }
        if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh") || !fs::exists("/usr/bin/ssh-keygen")) {
            reason_ = "openssh-server or openssh-client is not installed";
            return;
        }
        port_ = free_port();
        if (port_ == 0) {
            reason_ = "no free loopback port";
            return;
        }
        const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -f ";
        auto make_key = [&](const char* name) {
            const std::string command = keygen + kestrel::as_shell_word((dir / name).string()) + " >/dev/null 2>&1";
            return std::system(command.c_str()) == 0;  // NOLINT(cert-env33-c): the path is one quoted word
        };
        if (!make_key("hostkey") || !make_key("userkey")) {
            reason_ = "ssh-keygen failed";
            return;
        }
        fs::copy_file(dir / "userkey.pub", dir / "authorized_keys");
        write_text(dir / "sshd_config", "Port " + std::to_string(port_) +
                                            "\nListenAddress 127.0.0.1\nHostKey " + (dir / "hostkey").string() +
                                            "\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                                            "\nPidFile none\nUsePAM no\nStrictModes no\n"
                                            "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                            "KbdInteractiveAuthentication no\nAllowUsers root\nLogLevel VERBOSE\n" +
                                            extra_config);
        write_text(dir / "ssh_config", "Host *\n  Port " + std::to_string(port_) + "\n  UserKnownHostsFile " +
                                           (dir / "known_hosts").string() +
                                           "\n  GlobalKnownHostsFile /dev/null\n  IdentityFile " +
                                           (dir / "userkey").string() + "\n  IdentitiesOnly yes\n");
        // The wrapper adds the test's configuration; with the file
        // "old_openssh" present it refuses "accept-new" as OpenSSH before
        // 7.6 does.
        write_text(bin / "ssh",
                   "#!/bin/sh\nfor a in \"$@\"; do\n"
                   "  if [ \"$a\" = StrictHostKeyChecking=accept-new ] && [ -e '" + (dir / "old_openssh").string() +
                       "' ]; then\n"
                       "    echo 'command-line line 0: unsupported option \"accept-new\".' >&2; exit 255\n  fi\n"
                       "done\nexec /usr/bin/ssh -F '" + (dir / "ssh_config").string() + "' \"$@\"\n",
                   true);
        server_ = std::make_unique<kestrel::module::GroupCommand>(
            "exec unshare --mount sh -c 'mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
            "exec /usr/sbin/sshd -D -e -f " + (dir / "sshd_config").string() + "'");
        for (int i = 0; i < 100 && !accepts(); ++i) {
            if (server_->wait_for(std::chrono::milliseconds(50))) break;
        }
        if (!accepts()) reason_ = "sshd did not start: " + server_->output();
    }
    ~LoopbackSshd() {
        if (server_) server_->terminate();
    }

    [[nodiscard]] const std::string& reason() const { return reason_; }
    [[nodiscard]] int port() const { return port_; }
    /// The line known_hosts needs for the server's host key.
    [[nodiscard]] std::string known_hosts_line() const {
        return "[127.0.0.1]:" + std::to_string(port_) + " " + read_text(dir_ / "hostkey.pub");
    }
    [[nodiscard]] std::string server_log() const { return server_ ? server_->output() : std::string(); }

private:
    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        if (fd >= 0) ::close(fd);
        return bound ? ntohs(address.sin_port) : 0;
    }
    bool accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return ok;
    }

    fs::path dir_;
    int port_ = 0;
    std::string reason_;
    std::unique_ptr<kestrel::module::GroupCommand> server_;
};

}  // namespace kestrel_test
