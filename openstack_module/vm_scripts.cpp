/*
 * Runs the operator's script or the default script inside the VM before and after a snapshot, over
 * "virsh" through the hypervisor or "ssh" to one of the VM's addresses. read_script_settings fills
 * the script names and timeout from the special parameters, and make_vm_script_calls binds the two
 * runners to a configuration and signatures. Both phases share a VmScriptState: the before phase
 * records the ssh address it chose and whether the default script exists, and the after phase
 * reuses both. The after phase therefore expects the before phase to have run with the same state.
 */
#include "openstack_module/vm_scripts.h"

#include <stdexcept>
#include <utility>

#include "logging/ks_log.h"
#include "openstack_module/guest_agent.h"
#include "openstack_module/ssh_runner.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

constexpr const char* transport_virsh = "virsh";
constexpr const char* transport_ssh = "ssh";

void log_no_address(const std::string& signature, const server_conf& server) {
    KS_LOG(KsLogLvl::Error) << signature << ": unable to determine IP address of VM: " << as_quoted_single(server.id)
                            << " for transport: " << as_quoted_single(transport_ssh);
}

void log_chosen_address(const std::string& address) {
    KS_LOG(KsLogLvl::Info) << "Address to use for: " << as_quoted_single(transport_ssh)
                           << " transport: " << as_quoted_single(address) << std::endl;
}

}  // namespace

void read_script_settings(const kestrel::module::SpecialParams& params, openstack_module_conf& settings) {
    // Resets the settings first, so a parameter that is not given leaves that setting at its
    // default.
    settings = openstack_module_conf{};
    std::string value;
    if (kestrel::module::find_special_param(params, "script_before_snapshot", value))
        settings.script_before_snapshot = value;
    // Cleared between lookups so that a later lookup that does not set value cannot see the
    // previous parameter's text.
    value.clear();
    if (kestrel::module::find_special_param(params, "script_after_snapshot", value))
        settings.script_after_snapshot = value;
    value.clear();
    // Without execution_script_timeout the timeout keeps the default from the reset above.
    if (!kestrel::module::find_special_param(params, "execution_script_timeout", value)) return;
    long long seconds = 0;
    std::string shown;
    // stoll reads a leading number and ignores the rest, so "30s" gives 30, shown as "30"; a
    // number too large for long long becomes -1, shown as typed, and so lands in the out-of-range
    // branch. Text with no leading number throws invalid_argument, which is not caught here.
    try {
        seconds = std::stoll(value);  // std::invalid_argument when no number begins the text
        shown = std::to_string(seconds);
    } catch (const std::out_of_range&) {
        seconds = -1;
        shown = value;
    }
    // E.g. 0, a negative value or one above max_script_timeout is logged and replaced by
    // default_script_timeout.
    if (seconds < 1 || seconds > static_cast<long long>(max_script_timeout)) {
        KS_LOG(KsLogLvl::Info) << "Selected value '" << shown << "' for parameter '"
                               << "execution_script_timeout"
                               << "' is out of range [" << 1 << ", " << max_script_timeout << "]" << std::endl;
        KS_LOG(KsLogLvl::Info) << "The default value will be used: " << default_script_timeout << " (seconds)" << std::endl;
        seconds = default_script_timeout;
    }
    settings.execution_script_timeout = static_cast<std::int32_t>(seconds);
}

// The lambdas hold config by reference, so the returned calls must not outlive it; the signatures
// are moved into the lambdas, which own them.
VmScriptCalls make_vm_script_calls(const conf& config, std::string virsh_signature, std::string ssh_signature) {
    VmScriptCalls calls;
    calls.run_script_inside_vm = [&config, signature = std::move(virsh_signature)](
                                     const std::string& hypervisor_address, const std::string& instance_name,
                                     const std::string& script, std::string& arguments, unsigned& timeout) {
        return run_script_inside_vm(signature, config, hypervisor_address, instance_name, script, arguments, timeout);
    };
    calls.run_script_inside_vm_ssh = [&config, signature = std::move(ssh_signature)](
                                         const std::string& address, const std::string& script,
                                         std::string& arguments, unsigned& timeout) {
        return run_script_inside_vm_ssh(signature, config, address, script, arguments, timeout);
    };
    return calls;
}

// Tries the addresses in the server's order and returns the first that accepts an ssh login;
// failed tries are logged as warnings, not errors. The result is empty when no address answers.
std::string choose_ssh_address(const conf& config, const server_conf& server) {
    for (const auto& address : server.addresses) {
        if (test_ssh_connection(address.address, config.ssh_user, config.ssh_connection_timeout, false,
                                config.ssh_key_file, config.curl_verbose))
            return address.address;
    }
    return {};
}

bool run_script_before_snapshot(const std::string& signature, const conf& config,
                                const openstack_module_conf& settings, server_conf& server, curlAPI_base* api,
                                const VmScriptCalls& calls, VmScriptState& state) {
    unsigned timeout = static_cast<unsigned>(settings.execution_script_timeout);
    KS_LOG(KsLogLvl::Info) << "Transport for remote script: " << config.script_transport << std::endl;

    if (config.script_transport == transport_virsh) {
        // Without an admin login the virsh phase succeeds without running anything.
        if (!has_admin_login(config)) return true;
        if (api == nullptr || api->get_hypervisor_info(server) != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to get info for hypervisor "
                                    << server.hypervisor_hostname;
            return false;
        }
        // Only QEMU hypervisors are scripted; any other type succeeds with no script run.
        if (server.hypervisor_type != "QEMU") return true;
        std::string arguments = "before";
        if (!settings.script_before_snapshot.empty())
            return calls.run_script_inside_vm(server.hypervisor_ip, server.instance_name,
                                              settings.script_before_snapshot, arguments, timeout) == 0;
        // With no operator script, the default script is probed by a "test" run limited to one
        // second; a failing probe means no default script, and the phase succeeds.
        std::string test_arguments = default_vm_script_test;
        unsigned test_timeout = 1;
        if (calls.run_script_inside_vm(server.hypervisor_ip, server.instance_name, "test", test_arguments,
                                       test_timeout) != 0)
            return true;
        KS_LOG(KsLogLvl::Info) << "Default script exists in VM: " << default_vm_script << std::endl;
        // This flag tells the after phase to run the default script with "after".
        state.default_script_exists = true;
        return calls.run_script_inside_vm(server.hypervisor_ip, server.instance_name, default_vm_script, arguments,
                                          timeout) == 0;
    }

    if (config.script_transport == transport_ssh) {
        if (config.ssh_user.empty()) {
            KS_LOG(KsLogLvl::Error) << signature << ": remote user name for " << as_quoted_single(transport_ssh)
                                    << " transpor is empty. You must define remote user name to use "
                                    << as_quoted_single(transport_ssh) << " transport";
            return false;
        }
        // The address is chosen even when no script will run, so the after phase can reuse it.
        state.ssh_address = choose_ssh_address(config, server);
        if (!state.ssh_address.empty()) log_chosen_address(state.ssh_address);
        std::string arguments = "before";
        if (!settings.script_before_snapshot.empty()) {
            if (state.ssh_address.empty()) {
                log_no_address(signature, server);
                return false;
            }
            return calls.run_script_inside_vm_ssh(state.ssh_address, settings.script_before_snapshot, arguments,
                                                  timeout) == 0;
        }
        // With no operator script and no reachable address, the default script cannot be probed,
        // so the phase succeeds with a warning.
        if (state.ssh_address.empty()) {
            KS_LOG(KsLogLvl::Warning) << signature << ": unable to determine IP address of VM: "
                                      << as_quoted_single(server.id)
                                      << " for transport: " << as_quoted_single(transport_ssh)
                                      << "\nSkiping check of the " << as_quoted_single(default_vm_script)
                                      << " existance";
            return true;
        }
        std::string test_arguments = default_vm_script_test;
        // Unlike the virsh probe, the ssh probe runs with the full script timeout.
        if (calls.run_script_inside_vm_ssh(state.ssh_address, "test", test_arguments, timeout) != 0) return true;
        KS_LOG(KsLogLvl::Info) << "Default script exists in VM: " << default_vm_script << std::endl;
        state.default_script_exists = true;
        return calls.run_script_inside_vm_ssh(state.ssh_address, default_vm_script, arguments, timeout) == 0;
    }

    // A transport other than "virsh" or "ssh" fails the before phase.
    KS_LOG(KsLogLvl::Error) << signature << ": uknown script transport specified: "
                            << as_quoted_single(config.script_transport);
    return false;
}

bool run_script_after_snapshot(const std::string& signature, const conf& config,
                               const openstack_module_conf& settings, const server_conf& server,
                               const VmScriptCalls& calls, VmScriptState& state) {
    unsigned timeout = static_cast<unsigned>(settings.execution_script_timeout);
    std::string arguments = "after";

    // This branch neither checks the admin login nor fetches hypervisor info; it relies on
    // hypervisor_type, hypervisor_ip and instance_name already being filled in `server`.
    if (config.script_transport == transport_virsh) {
        if (server.hypervisor_type != "QEMU") return true;
        std::string script;
        // The operator's after script takes precedence; otherwise the default script runs only if
        // the before phase found it.
        if (!settings.script_after_snapshot.empty())
            script = settings.script_after_snapshot;
        else if (state.default_script_exists)
            script = default_vm_script;
        else
            return true;
        return calls.run_script_inside_vm(server.hypervisor_ip, server.instance_name, script, arguments,
                                          timeout) == 0;
    }

    if (config.script_transport == transport_ssh) {
        // When the before phase found no address, the search is made again, since a VM that did
        // not answer then may answer now.
        if (state.ssh_address.empty()) {
            state.ssh_address = choose_ssh_address(config, server);
            log_chosen_address(state.ssh_address);
        }
        if (!settings.script_after_snapshot.empty()) {
            if (state.ssh_address.empty()) {
                log_no_address(signature, server);
                return false;
            }
            return calls.run_script_inside_vm_ssh(state.ssh_address, settings.script_after_snapshot, arguments,
                                                  timeout) == 0;
        }
        // With no operator script and no default script found, nothing runs and the phase
        // succeeds.
        if (!state.default_script_exists) return true;
        // The before phase found the default script over this address.
        return calls.run_script_inside_vm_ssh(state.ssh_address, default_vm_script, arguments, timeout) == 0;
    }
    // An unknown transport succeeds here; run_script_before_snapshot is the phase that rejects it.
    return true;
}

}  // namespace kestrel::openstack
