#pragma once
// Scripts run inside the protected VM around the snapshots of a backup: the
// task's script settings and the "before" and "after" phases of preparation.
#include <functional>
#include <string>

#include "framework/task_params.h"
#include "openstack_api/conf.h"
#include "openstack_api/curl_api_base.h"
#include "records/openstack_runtime_records.h"
#include "records/server_conf.h"

namespace kestrel::openstack {

/// Script run inside the VM when the task names none, if the VM has it.
inline constexpr const char* default_vm_script = "/opt/kestrel/scripts/openstack.sh";
/// Arguments of the existence test of the default script (command "test").
inline constexpr const char* default_vm_script_test = "-f /opt/kestrel/scripts/openstack.sh";
inline constexpr unsigned default_script_timeout = 5;
inline constexpr unsigned max_script_timeout = 600;

/// Fills `settings` from the task's special parameters "script_before_snapshot",
/// "script_after_snapshot" and "execution_script_timeout" (seconds, 1..600; a
/// value outside gives the default 5 with two Info lines). Throws
/// std::invalid_argument when the time-out does not begin with a number.
void read_script_settings(const kestrel::module::SpecialParams& params, openstack_module_conf& settings);

/// The two ways into the VM, as the module's operations of the same names
/// (so that their messages carry the module's signatures).
struct VmScriptCalls {
    std::function<int(const std::string& hypervisor_address, const std::string& instance_name,
                      const std::string& script, std::string& arguments, unsigned& timeout)>
        run_script_inside_vm;
    std::function<int(const std::string& address, const std::string& script, std::string& arguments,
                      unsigned& timeout)>
        run_script_inside_vm_ssh;
};

/// The free functions bound to `config`, their messages beginning with the
/// given signatures. `config` must outlive the result.
[[nodiscard]] VmScriptCalls make_vm_script_calls(const conf& config, std::string virsh_signature,
                                                 std::string ssh_signature);

/// What the before phase leaves for the after phase of the same preparation.
struct VmScriptState {
    bool default_script_exists = false;
    std::string ssh_address;  ///< empty while no address accepted a login
};

/// First address of the server that accepts an ssh login as the configured
/// user, or empty.
[[nodiscard]] std::string choose_ssh_address(const conf& config, const server_conf& server);

/// Before the snapshots of a running server: runs the task's before script,
/// or the default script when the VM has it, with the argument "before".
/// May fill the hypervisor type and address of `server`. True when nothing
/// had to run or the script succeeded. Error and Warning messages begin with
/// `signature` (the preparation's).
[[nodiscard]] bool run_script_before_snapshot(const std::string& signature, const conf& config,
                                              const openstack_module_conf& settings, server_conf& server,
                                              curlAPI_base* api, const VmScriptCalls& calls, VmScriptState& state);

/// After the copies are attached: the task's after script, or the default
/// script when the before phase found it, with the argument "after".
[[nodiscard]] bool run_script_after_snapshot(const std::string& signature, const conf& config,
                                             const openstack_module_conf& settings, const server_conf& server,
                                             const VmScriptCalls& calls, VmScriptState& state);

}  // namespace kestrel::openstack
