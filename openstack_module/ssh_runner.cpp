#include "openstack_module/ssh_runner.h"

#include <cctype>
#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>

#include "logging/ks_log.h"
#include "openstack_module/group_command.h"
#include "utils/process.h"
#include "utils/quoting.h"
#include "utils/shell_word.h"

namespace kestrel::openstack {

namespace {

// The remote command first reports its shell's process id, which sshd made
// the leader of a session and group of its own: that group is what a
// time-out has to end on the VM. The script is not exec'ed: exec would take a
// script name that begins with '-' for an option.
constexpr std::string_view remote_group_marker = "kestrel-remote-group:";

// A peer that stops answering ends the connection after about 15 s instead
// of never; a login that answers but hangs (a login shell that sleeps) is
// ended by the deadline of the login test.
constexpr unsigned server_alive_interval = 5;
constexpr unsigned server_alive_count_max = 3;
constexpr unsigned login_grace_seconds = 10;
constexpr std::size_t login_output_cap = 64U << 10;

std::string remote_group_of(const std::string& output) {
    std::size_t at = 0;
    while ((at = output.find(remote_group_marker, at)) != std::string::npos) {
        if (at == 0 || output[at - 1] == '\n') {
            std::size_t end = at + remote_group_marker.size();
            std::string digits;
            while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) digits += output[end++];
            if (!digits.empty() && (end == output.size() || output[end] == '\n' || output[end] == '\r')) return digits;
        }
        at += remote_group_marker.size();
    }
    return {};
}

// The script's own output, without the line with the group id.
std::string without_marker(const std::string& output) {
    const auto at = output.find(remote_group_marker);
    if (at != 0 && (at == std::string::npos || output[at - 1] != '\n')) return output;
    auto end = output.find('\n', at);
    end = end == std::string::npos ? output.size() : end + 1;
    return output.substr(0, at) + output.substr(end);
}

void end_remote_group(const std::string& signature, const conf& config, const std::string& address,
                      const std::string& group) {
    const std::string remote = "kill -s TERM -- -" + group + " 2>/dev/null && { sleep 1; kill -s KILL -- -" + group +
                               " 2>/dev/null; }; exit 0";
    kestrel::module::GroupCommand killer(ssh_command_line(address, config.ssh_user, config.ssh_connection_timeout,
                                                          config.ssh_key_file, config.curl_verbose, "accept-new",
                                                          remote));
    if (!killer.wait_for(std::chrono::seconds(config.ssh_connection_timeout + 5))) killer.terminate();
    KS_LOG(KsLogLvl::Warning) << signature << ": ended the process group " << group
                              << " of the remote ssh command on " << as_quoted_single(address);
}

}  // namespace

std::string ssh_command_line(const std::string& host, const std::string& user, unsigned connect_timeout,
                             const std::string& key_file, bool verbose, const std::string& host_key_mode,
                             const std::string& remote_command) {
    std::string line = "ssh ";
    if (!key_file.empty()) line += "-i " + as_shell_word(key_file) + " ";
    if (!verbose) line += "-q ";
    line += "-l " + as_shell_word(user) + " -o ConnectTimeout=" + std::to_string(connect_timeout) +
            " -o ServerAliveInterval=" + std::to_string(server_alive_interval) +
            " -o ServerAliveCountMax=" + std::to_string(server_alive_count_max) +
            " -o PasswordAuthentication=no -o PubkeyAuthentication=yes -o BatchMode=yes -o StrictHostKeyChecking=" +
            host_key_mode + " -- " + as_shell_word(host) + " " + as_shell_word(remote_command);
    return line;
}

std::string remote_script_command(const std::string& script, const std::string& arguments) {
    // The script text is the operator's and may carry its own arguments;
    // only the words the module adds are quoted.
    std::string command = script;
    std::size_t start = 0;
    while (start <= arguments.size()) {
        auto end = arguments.find(' ', start);
        if (end == std::string::npos) end = arguments.size();
        if (end > start) command += " " + as_shell_word(std::string_view(arguments).substr(start, end - start));
        start = end + 1;
    }
    return command;
}

namespace {

// The login test's Error names it as the operation of that name, also when a
// script run asks with a shorter limit.
constexpr const char* login_test_signature =
    "bool kestrel::openstack::test_ssh_connection(const std::string&, const std::string&, unsigned int, bool, const "
    "std::string&, bool)";

void report_login_failure(const std::string& message, bool report_as_error) {
    if (report_as_error)
        KS_LOG(KsLogLvl::Error) << login_test_signature << ": " << message;
    else
        KS_LOG(KsLogLvl::Warning) << message;
}

bool login_test(const std::string& host, const std::string& user, unsigned connect_timeout, bool report_as_error,
                const std::string& key_file, bool verbose, unsigned limit) {
    const ks_utils_common::ChildBounds bounds{
        std::chrono::seconds(limit != 0 ? limit : connect_timeout + login_grace_seconds), login_output_cap};
    std::string output;
    const int first = ks_utils_common::execute_command(
        ssh_command_line(host, user, connect_timeout, key_file, verbose, "accept-new", "exit 0"), output, bounds);
    if (first == 0) return true;
    // A login that hung is not an old OpenSSH: asking again would only double the wait.
    if (first == ks_utils_common::deadline_exit_code) {
        report_login_failure("Unable to connect via ssh to host: " + as_quoted_single(host) +
                                 ", the login did not finish within " + std::to_string(bounds.deadline.count()) +
                                 " seconds",
                             report_as_error);
        return false;
    }
    KS_LOG(KsLogLvl::Warning) << "Unable to connect via ssh to host: " << as_quoted_single(host)
                              << " using 'StrictHostKeyChecking=accept-new'. It looks like current version of OpenSSH "
                                 "below 7.6. Trying to use 'StrictHostKeyChecking=yes' parameter. Command output: "
                              << output;
    if (ks_utils_common::execute_command(
            ssh_command_line(host, user, connect_timeout, key_file, verbose, "yes", "exit 0"), output, bounds) == 0)
        return true;
    std::string message = "Unable to connect via ssh to host: " + as_quoted_single(host);
    if (!output.empty()) message += ", command output: " + as_quoted_single(output);
    report_login_failure(message, report_as_error);
    return false;
}

}  // namespace

bool test_ssh_connection(const std::string& host, const std::string& user, unsigned connect_timeout,
                         bool report_as_error, const std::string& key_file, bool verbose) {
    return login_test(host, user, connect_timeout, report_as_error, key_file, verbose, 0);
}

int run_script_inside_vm_ssh(const std::string& signature, const conf& config, const std::string& address,
                             const std::string& script, std::string& arguments, unsigned& timeout) {
    try {
        // The limit covers the login test too: a login that hangs must not
        // add its own wait to the script's.
        const unsigned limit = timeout + config.ssh_connection_timeout;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
        if (!login_test(address, config.ssh_user, config.ssh_connection_timeout, true, config.ssh_key_file,
                        config.curl_verbose, limit))
            return 1;
        const std::string remote = "echo " + std::string(remote_group_marker) + "$$; " +
                                   remote_script_command(script, arguments);
        const std::string line =
            "LANG=C " + ssh_command_line(address, config.ssh_user, config.ssh_connection_timeout, config.ssh_key_file,
                                         config.curl_verbose, "accept-new", remote);
        kestrel::module::GroupCommand worker(line);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A command that ends within the last moment of the limit counts.
            if (worker.wait_for(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(1000)))) {
                const int status = worker.exit_status();
                if (status == 0) return 0;
                const std::string output = without_marker(worker.output());
                KS_LOG(KsLogLvl::Error) << signature << ": failed to execute remote ssh command: " << script << " '"
                                        << arguments << "', " << " return code: " << status
                                        << (output.empty() ? std::string()
                                                           : ", command output: " + as_quoted_single(output));
                return 1;
            }
            if (left.count() <= 0) break;
        }
        KS_LOG(KsLogLvl::Error) << signature << ": failed to execute remote ssh command: " << script << " '"
                                << arguments << "', " << " timmeout: " << limit << " seconds";
        const std::string group = remote_group_of(worker.output());
        worker.terminate();
        if (!group.empty()) end_remote_group(signature, config, address, group);
        return 1;
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return 1;
}

}  // namespace kestrel::openstack
