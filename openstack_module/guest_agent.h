#pragma once
// Scripts inside the protected VM through its QEMU guest agent, reached with
// virsh over ssh to the compute host that runs the VM.
#include <string>

#include "openstack_api/conf.h"

namespace kestrel::openstack {

/// Runs `script` inside the VM `instance_name` on the hypervisor at
/// `hypervisor_address` with the guest agent's "guest-exec" and polls
/// "guest-exec-status" once a second, at most `timeout` times. `arguments`
/// holds blank-separated words and is rewritten to the JSON list body sent
/// (each word a JSON string, joined with ", "). 0 when the script exited with
/// status 0, else 1. Error and Warning messages begin with `signature`.
[[nodiscard]] int run_script_inside_vm(const std::string& signature, const conf& config,
                                       const std::string& hypervisor_address, const std::string& instance_name,
                                       const std::string& script, std::string& arguments, unsigned& timeout);

/// `arguments` split at every single blank, each word as a JSON string
/// literal, joined with ", ".
[[nodiscard]] std::string agent_argument_list(const std::string& arguments);

/// The libvirt connection URI for root on `address`, or empty when the address
/// is neither an IP address nor a plain host name (a URI can carry options
/// such as the command libvirt runs for ssh, so nothing else may get in).
[[nodiscard]] std::string hypervisor_uri(const std::string& address);

/// The process id of a "guest-exec" answer: the text after the first
/// "\"pid\":" up to any second one, without "}" and line ends.
[[nodiscard]] std::string agent_pid_text(const std::string& output);

/// Reads a "guest-exec-status" answer: `exited` and `exit_code` receive the
/// JSON text of those members of its "return" object (empty when absent).
/// False, with an Error after `signature`, when the answer has no non-empty
/// "return" object.
[[nodiscard]] bool read_agent_exec_status(const std::string& signature, const std::string& output,
                                          std::string& exited, std::string& exit_code);

/// Sends the agent command `execute` (no arguments) to the guest agent of
/// `instance_name` through virsh on the hypervisor at `hypervisor_address`,
/// a child with the deadline and output bound of every virsh call. 0 with the
/// answer in `output`; otherwise the exit code of virsh (1 when the address
/// gives no connection URI), its error text in `output`.
[[nodiscard]] int agent_command(const std::string& hypervisor_address, const std::string& instance_name,
                                const std::string& execute, std::string& output);

/// Whether the virsh client is installed here ("virsh -v" succeeds).
[[nodiscard]] bool virsh_installed();

/// The whole number of an answer {"return": N}, as the agent gives for
/// "guest-fsfreeze-freeze" and "guest-fsfreeze-thaw" (the file systems
/// frozen or thawed); false for any other answer.
[[nodiscard]] bool read_agent_count(const std::string& output, long long& count);

}  // namespace kestrel::openstack
