#pragma once
// Running shell commands and signalling processes.
#include <string>

namespace ks_utils_common {

/// Runs `command` + " 2>&1" through /bin/sh and appends its output to `output`.
/// Returns the exit code; 128 + signal number for a command ended by a signal;
/// 1 when the shell cannot start; -1 on an exception.
[[nodiscard]] int execute_command(std::string command, std::string& output);
/// Sends `signal` to `pid`; true for pid 0 (nothing done); false for a missing process.
[[nodiscard]] bool send_signal(int pid, int signal);
/// SIGTERM, one second's grace, then SIGKILL.
[[nodiscard]] bool synchronous_terminate(int pid);
/// Terminates the leaves of the process tree rooted at `pid` (found with ps).
void kill_childs(int pid);

}  // namespace ks_utils_common
