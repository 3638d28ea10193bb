#pragma once
// Scripts inside the protected VM over a direct ssh login to one of its
// addresses, and the login test both transports use.
#include <string>

#include "openstack_api/conf.h"

namespace kestrel::openstack {

/// Whether an ssh login to `host` as `user` succeeds (the remote command is
/// "exit 0"). Tries host-key checking "accept-new" first and, for OpenSSH
/// releases that lack it, "yes". Each try ends after `connect_timeout` + 10
/// seconds: a login that hangs counts as failed and is not tried again. A
/// failure is logged as an Error with `report_as_error`, else as a Warning.
[[nodiscard]] bool test_ssh_connection(const std::string& host, const std::string& user, unsigned connect_timeout,
                                       bool report_as_error, const std::string& key_file, bool verbose);

/// Runs `script` inside the VM at `address` over ssh with the blank-separated
/// words of `arguments` as its arguments, as `config.ssh_user` with
/// `config.ssh_key_file`. 0 when it exited with status 0 within `timeout` +
/// `config.ssh_connection_timeout` seconds (the login test included), else 1. A command still running at
/// the limit is ended: the local ssh with its process group, and the remote
/// command's process group through a second login. Error messages begin with
/// `signature`.
[[nodiscard]] int run_script_inside_vm_ssh(const std::string& signature, const conf& config,
                                           const std::string& address, const std::string& script,
                                           std::string& arguments, unsigned& timeout);

/// The ssh command line that runs `remote_command` (one word for the remote
/// shell) at `host`, with keep-alive options; `host_key_mode` is the
/// StrictHostKeyChecking value.
/// Every value reaches ssh as one literal word and the host comes after
/// "--", so that no value can be taken for an option.
[[nodiscard]] std::string ssh_command_line(const std::string& host, const std::string& user, unsigned connect_timeout,
                                           const std::string& key_file, bool verbose,
                                           const std::string& host_key_mode, const std::string& remote_command);

/// `script` as written (the operator's text, which may hold arguments of its
/// own) followed by the non-empty blank-separated words of `arguments`, each
/// quoted for the remote shell so that it stays one literal word there.
[[nodiscard]] std::string remote_script_command(const std::string& script, const std::string& arguments);

}  // namespace kestrel::openstack
