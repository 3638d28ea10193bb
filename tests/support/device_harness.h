#pragma once
// Shows volumes to a command (the module, or a test program) as the virtio
// disks of the proxy VM, through standins/devtools/run_in_devns.sh: each
// volume is a file of this test, attached to a loop device and seen inside a
// private mount namespace as /dev/<name>; lsblk and udevadm are the stand-ins.
// Nothing ever reaches a real disk of the machine.
//
//   if (auto why = DeviceHarness::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
//   DeviceHarness devices(temp_dir);
//   devices.add_disk("vdb", serial, bytes);          // listed at once
//   devices.add_disk("vdc", "", 1 << 20);            // node only; list it later
//   auto running = devices.start({module, "-1", ...}, {{"KESTREL_ROOT", root}});
//   ... devices.state().add_device("vdc", serial_of_new_volume); ...
//   auto result = running.wait();
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/devtools_state.h"

extern char** environ;

namespace kestrel_test {

/// Exit status and joined standard output and error of a finished command.
struct CommandResult {
    int status = -1;  ///< exit code; 128 + signal for a command killed by one
    std::string output;
};

namespace detail {

/// Starts `argv` (no shell) with the environment plus `env`, standard input
/// from /dev/null and both outputs into `output`. Returns the pid.
inline pid_t spawn_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& output) {
    if (argv.empty()) throw std::invalid_argument("spawn_command: empty argv");
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : env) merged[key] = value;
    std::vector<std::string> env_text;
    for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& arg : argv_copy) args.push_back(arg.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::to_string(error));
    return pid;
}

inline int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

inline CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& output,
                                 const std::map<std::string, std::string>& env = {}) {
    CommandResult result;
    result.status = wait_for(spawn_command(argv, env, output));
    result.output = DevtoolsState::read(output);
    return result;
}

}  // namespace detail

class DeviceHarness {
public:
    /// Why the harness cannot run on this machine (it needs root, loop devices
    /// and mount namespaces); empty when it can. Checked once per process.
    static std::string unavailable_reason() {
        static const std::string reason = probe();
        return reason;
    }

    /// Keeps the volumes' files and the stand-ins' state ("devstate") in `work_dir`.
    explicit DeviceHarness(std::filesystem::path work_dir)
        : work_dir_((std::filesystem::create_directories(work_dir), std::filesystem::canonical(work_dir))),
          state_(work_dir_ / "devstate") {}

    /// Detaches any loop device still over one of the volumes' files (the
    /// script detaches them itself; this covers a harness that was killed).
    ~DeviceHarness() {
        for (const auto& disk : disks_) {
            try {
                for (const auto& loop : loops_over(disk.file, work_dir_ / ".losetup.out"))
                    (void)detail::run_command({"losetup", "-d", loop}, work_dir_ / ".losetup.out");
            } catch (...) {
            }
        }
    }
    DeviceHarness(const DeviceHarness&) = delete;
    DeviceHarness& operator=(const DeviceHarness&) = delete;

    /// A volume holding `contents`, seen as /dev/<name> (a kernel-like name:
    /// lower-case letters and digits). Listed by lsblk/udevadm with `serial`
    /// on `bus` ("virtio" or "scsi") from the start unless `serial` is empty.
    /// Returns the backing file.
    std::filesystem::path add_disk(const std::string& name, const std::string& serial, const std::string& contents,
                                   const std::string& bus = "virtio") {
        const std::filesystem::path file = work_dir_ / (name + ".img");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
        if (bus == "virtio") {
            disks_.push_back({name, file, serial});
        } else {
            // The script lists virtio disks only; this one is listed here.
            disks_.push_back({name, file, ""});
            if (!serial.empty()) state_.add_device({name, serial, bus});
        }
        return file;
    }

    /// A zero-filled volume of `size` bytes (a sparse file).
    std::filesystem::path add_disk(const std::string& name, const std::string& serial, std::uintmax_t size,
                                   const std::string& bus = "virtio") {
        const std::filesystem::path file = add_disk(name, serial, std::string(), bus);
        std::filesystem::resize_file(file, size);
        return file;
    }

    /// The stand-ins' state: list a disk while a command runs, read the calls.
    const DevtoolsState& state() const { return state_; }
    const std::filesystem::path& work_dir() const { return work_dir_; }

    /// The harness command line that runs `argv` among the volumes.
    std::vector<std::string> command_line(const std::vector<std::string>& argv) const {
        std::vector<std::string> line = {(devtools_dir() / "run_in_devns.sh").string(), "--state",
                                         state_.dir().string()};
        for (const auto& disk : disks_) line.insert(line.end(), {"--disk", disk.name, disk.file.string(), disk.serial});
        line.push_back("--");
        line.insert(line.end(), argv.begin(), argv.end());
        return line;
    }

    /// A command started inside the namespace; terminated (and its loop
    /// devices detached) if still running when dropped.
    class Running {
    public:
        Running(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
        Running(Running&& other) noexcept
            : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)), status_(other.status_) {}
        Running& operator=(Running&&) = delete;
        ~Running() {
            if (pid_ > 0) {
                terminate();
                (void)wait();
            }
        }

        /// Waits for the command and returns its status and output.
        CommandResult wait() {
            if (pid_ > 0) status_ = detail::wait_for(std::exchange(pid_, -1));
            return {status_, DevtoolsState::read(output_)};
        }
        /// Whether the command has ended (its status is kept for wait).
        bool ended() {
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
            }
            return pid_ <= 0;
        }
        /// Sends SIGTERM to the harness, which ends the command and cleans up.
        void terminate() const {
            if (pid_ > 0) ::kill(pid_, SIGTERM);
        }
        /// Output so far.
        std::string output() const { return DevtoolsState::read(output_); }

    private:
        pid_t pid_;
        std::filesystem::path output_;
        int status_ = -1;
    };

    /// Starts `argv` inside the namespace with the environment plus `env`.
    Running start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        const std::filesystem::path output = work_dir_ / ("run" + std::to_string(++runs_) + ".out");
        return Running(detail::spawn_command(command_line(argv), env, output), output);
    }

    /// Runs `argv` inside the namespace and waits for it.
    CommandResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        return start(argv, env).wait();
    }

    /// Loop devices the system currently has over `file` ("losetup -j").
    static std::vector<std::string> loops_over(const std::filesystem::path& file,
                                               const std::filesystem::path& scratch) {
        std::vector<std::string> loops;
        std::istringstream lines(detail::run_command({"losetup", "-j", file.string()}, scratch).output);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("/dev/loop", 0) == 0) loops.push_back(line.substr(0, line.find(':')));
        return loops;
    }

private:
    struct Disk {
        std::string name;
        std::filesystem::path file;
        std::string serial;
    };

    static std::string probe() {
        if (::geteuid() != 0) return "the device harness needs root (loop devices, mount namespaces)";
        if (!std::filesystem::exists("/dev/loop-control")) return "no loop devices here (/dev/loop-control missing)";
        const std::filesystem::path scratch =
            std::filesystem::temp_directory_path() / ("devns_probe_" + std::to_string(::getpid()));
        CommandResult result;
        try {
            result = detail::run_command({"unshare", "-m", "--propagation", "private", "true"}, scratch);
        } catch (const std::exception& e) {
            return std::string("cannot run unshare: ") + e.what();
        }
        std::error_code ignored;
        std::filesystem::remove(scratch, ignored);
        if (result.status != 0) return "no private mount namespaces here (unshare -m failed: " + result.output + ")";
        return {};
    }

    std::filesystem::path work_dir_;
    DevtoolsState state_;
    std::vector<Disk> disks_;
    int runs_ = 0;
};

}  // namespace kestrel_test
