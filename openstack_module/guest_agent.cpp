/*
 * Builds and runs virsh commands that reach a hypervisor's libvirt over ssh and talk to the QEMU
 * guest agent of one instance. hypervisor_uri turns an address into a qemu+ssh URI, and
 * agent_command_prefix turns the URI and the instance name into literal shell words. agent_command
 * sends one request with no arguments. run_script_inside_vm checks virsh and ssh, then starts the
 * script with guest-exec and takes the pid from the answer. It then polls guest-exec-status
 * through wait_for_exit until the script exits or the queries run out. Every virsh call runs under
 * virsh_bounds.
 */
#include "openstack_module/guest_agent.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <limits>

#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "logging/ks_log.h"
#include "openstack_api/json_helpers.h"
#include "openstack_module/ssh_runner.h"
#include "utils/poll_wait.h"
#include "utils/process.h"
#include "utils/quoting.h"
#include "utils/shell_word.h"
#include "utils/validation.h"

namespace kestrel::openstack {

namespace {

constexpr const char* virsh = "virsh";
// Each virsh call logs in to the hypervisor over ssh: a host that hangs must
// not hold the task. The script's own time-out is counted between the calls.
constexpr ks_utils_common::ChildBounds virsh_bounds{std::chrono::seconds(60), 64U << 10};

bool is_host_name(const std::string& text) {
    // Accepts 1 to 253 characters made only of letters, digits, '-' and '.', and not starting with
    // '-' or '.'. So "node-1.lan" passes, while "-x" or "a b" fail.
    if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '.') return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    return true;
}

bool is_decimal(const std::string& text) {
    // Only 1 to 19 ASCII digits, with no sign or spaces, count as decimal.
    if (text.empty() || text.size() > 19) return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string member_text(const boost::json::object& object, const char* name) {
    const auto* value = object.if_contains(name);
    // A missing member gives an empty string.
    return value ? json_text(*value) : std::string();
}

// Asks the guest agent with `status_command` whether the script has
// exited: once at once, then once a second, `timeout` queries in all (a
// time-out of 0 still asks once). 0 when it exited with status 0, else 1.
int wait_for_exit(const std::string& signature, const std::string& status_command, unsigned timeout) {
    int result = 1;
    const auto finished = [&] {
        std::string output;
        const int asked = ks_utils_common::execute_command(status_command, output, virsh_bounds);
        if (asked != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": can't get exec status of running script. " << virsh
                                    << " returned: " << asked << " with error: " << as_quoted_single(output);
            // A failed query or an unreadable answer ends the wait with result still 1. Only an
            // answer that is read correctly but whose exited is not "true" keeps the polling
            // going.
            return true;
        }
        std::string exited;
        std::string exit_code;
        if (!read_agent_exec_status(signature, output, exited, exit_code)) return true;
        if (exited != "true") return false;
        if (exit_code.empty()) {
            KS_LOG(KsLogLvl::Error) << signature << ": got empty exit code for executed script";
        } else if (exit_code == "0") {
            result = 0;
        } else {
            KS_LOG(KsLogLvl::Error) << signature << ": internal VM script returned: " << exit_code;
        }
        return true;
    };
    // The time-out is capped at int's maximum and raised to at least 1. A time-out of 0 gives one
    // query, and 30 gives 30.
    const int queries = std::max(1, static_cast<int>(std::min<unsigned>(timeout, std::numeric_limits<int>::max())));
    if (PollWait::until(finished, queries)) return result;
    KS_LOG(KsLogLvl::Error) << signature << ": internal VM script execution timed out";
    return 1;
}

// The virsh command line up to the agent request, each value one literal
// shell word.
std::string agent_command_prefix(const std::string& uri, const std::string& instance_name) {
    // LANG=C keeps virsh's messages in the C locale.
    return "LANG=C " + std::string(virsh) + " -c " + as_shell_word(uri) + " qemu-agent-command " +
           as_shell_word(instance_name) + " ";
}

}  // namespace

// Splits at every single space and serialises each piece as a JSON string, joined by ", ". For
// example, "a b" gives "a", "b". An empty text gives one empty string, and two spaces in a row
// give an empty string between them.
std::string agent_argument_list(const std::string& arguments) {
    std::string list;
    std::size_t start = 0;
    for (;;) {
        auto end = arguments.find(' ', start);
        const bool last = end == std::string::npos;
        if (last) end = arguments.size();
        if (start > 0) list += ", ";
        list += boost::json::serialize(boost::json::string_view(arguments.data() + start, end - start));
        if (last) break;
        start = end + 1;
    }
    return list;
}

std::string hypervisor_uri(const std::string& address) {
    if (ks_utils_common::is_ip_address(address)) {
        const bool v6 = address.find(':') != std::string::npos;
        return "qemu+ssh://root@" + (v6 ? "[" + address + "]" : address) + "/system";
    }
    if (is_host_name(address)) return "qemu+ssh://root@" + address + "/system";
    // An empty URI means the address is unusable, and both callers check for it.
    return {};
}

std::string agent_pid_text(const std::string& output) {
    // Takes the text after the first "pid": up to a second "pid": or the end, then drops '}' and
    // line breaks. For example, {"return":{"pid":1234}} gives "1234". Spaces are kept, so callers
    // must trim.
    const std::string key = "\"pid\":";
    const auto first = output.find(key);
    if (first == std::string::npos) return {};
    const auto start = first + key.size();
    const auto second = output.find(key, start);
    std::string pid = output.substr(start, second == std::string::npos ? std::string::npos : second - start);
    std::string cleaned;
    for (const char c : pid)
        if (c != '}' && c != '\n' && c != '\r') cleaned += c;
    return cleaned;
}

bool read_agent_exec_status(const std::string& signature, const std::string& output, std::string& exited,
                            std::string& exit_code) {
    boost::json::value answer;
    if (parse_result_string(output, answer) != 0) return false;
    const auto* info = answer.get_object().if_contains("return");
    if (info == nullptr || !info->is_object()) {
        KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object";
        return false;
    }
    if (info->get_object().empty()) {
        KS_LOG(KsLogLvl::Error) << signature << ": json object is empty. " << "Expected virsh command exec info";
        return false;
    }
    // Missing members come back empty. wait_for_exit treats an empty exit code as a failure and
    // any exited other than "true" as still running.
    exit_code = member_text(info->get_object(), "exitcode");
    exited = member_text(info->get_object(), "exited");
    return true;
}

int agent_command(const std::string& hypervisor_address, const std::string& instance_name, const std::string& execute,
                  std::string& output) {
    const std::string uri = hypervisor_uri(hypervisor_address);
    if (uri.empty()) {
        output = "hypervisor address is not usable in a connection URI: " + as_quoted_single(hypervisor_address);
        return 1;
    }
    // Boost.JSON escapes `execute`, so it stays a single JSON string. For example, guest-ping
    // gives {"execute":"guest-ping"}.
    const std::string request =
        boost::json::serialize(boost::json::object{{"execute", boost::json::string_view(execute)}});
    return ks_utils_common::execute_command(agent_command_prefix(uri, instance_name) + as_shell_word(request), output,
                                            virsh_bounds);
}

bool virsh_installed() {
    std::string output;
    // virsh counts as installed only when "virsh -v" exits with 0 within virsh_bounds.
    return ks_utils_common::execute_command(std::string(virsh) + " -v", output, virsh_bounds) == 0;
}

bool read_agent_count(const std::string& output, long long& count) {
    boost::system::error_code ec;
    const boost::json::value answer = boost::json::parse(output, ec);
    if (ec || !answer.is_object()) return false;
    const auto* value = answer.get_object().if_contains("return");
    // The answer's "return" must be a JSON integer. For example, {"return":3} sets count to 3,
    // while a missing or non-integer "return" gives false and leaves count unchanged.
    if (value == nullptr || !value->is_int64()) return false;
    count = value->get_int64();
    return true;
}

int run_script_inside_vm(const std::string& signature, const conf& config, const std::string& hypervisor_address,
                         const std::string& instance_name, const std::string& script, std::string& arguments,
                         unsigned& timeout) {
    try {
        if (!virsh_installed()) {
            KS_LOG(KsLogLvl::Warning) << signature << ": " << virsh << " doesn't installed. Install it first";
            return 1;
        }
        // The hypervisor must accept an ssh login as root before any virsh call is made.
        if (!test_ssh_connection(hypervisor_address, "root", 5, true, "", config.curl_verbose)) return 1;
        // The caller's `arguments` is rewritten in place into the JSON list form, which is also
        // what the Info line below shows.
        arguments = agent_argument_list(arguments);

        const std::string uri = hypervisor_uri(hypervisor_address);
        if (uri.empty()) {
            KS_LOG(KsLogLvl::Error) << signature << ": hypervisor address is not usable in a connection URI: "
                                    << as_quoted_single(hypervisor_address);
            return 1;
        }
        // The JSON strings are serialised by Boost.JSON, so quotes in a name
        // cannot end them.
        const std::string prefix = agent_command_prefix(uri, instance_name);
        const std::string start_request = R"({"execute": "guest-exec", "arguments":{"path": )" +
                                          boost::json::serialize(boost::json::string_view(script)) + R"(,"arg": [)" +
                                          arguments + "]}}";
        std::string output;
        const int started =
            ks_utils_common::execute_command(prefix + as_shell_word(start_request), output, virsh_bounds);
        if (started != 0) {
            // The script name "test" is a probe, so its failure is reported only at Info level.
            if (script == "test")
                KS_LOG(KsLogLvl::Info) << signature << ": can't execute command  " << script << " inside the VM "
                                       << as_quoted_single(instance_name) << ". " << virsh << " returned: " << started
                                       << " with error: " << as_quoted_single(output) << std::endl;
            else
                KS_LOG(KsLogLvl::Error) << signature << ": can't execute script inside VM "
                                        << as_quoted_single(instance_name) << ". " << virsh << " returned: " << started
                                        << " with error: " << as_quoted_single(output);
            return 1;
        }
        std::string pid = agent_pid_text(output);
        if (script != "test")
            KS_LOG(KsLogLvl::Info) << "Run command '" << script << "' with argument '" << arguments
                                   << "' inside VM: " << instance_name << ", pid: " << pid << std::endl;
        // Trimming comes before the digit check because agent_pid_text keeps the spaces around the
        // number.
        boost::algorithm::trim(pid);
        // The pid goes into the next request as a JSON number: anything else
        // in the answer must not reach it.
        if (!is_decimal(pid)) {
            KS_LOG(KsLogLvl::Error) << signature << ": no process id in the answer of " << virsh << ": "
                                    << as_quoted_single(output);
            return 1;
        }
        // A 10 ms pause separates the start from the first status query.
        PollWait::sleep(std::chrono::milliseconds(10));

        const std::string status_command =
            prefix + as_shell_word(R"({"execute": "guest-exec-status", "arguments": {"pid": )" + pid + "}}");
        return wait_for_exit(signature, status_command, timeout);
    } catch (const boost::system::system_error& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return 1;
}

}  // namespace kestrel::openstack
