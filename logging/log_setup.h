#pragma once
// Standard destinations of the program's log statements.
#include <string>

/// Routes errors to the log file and standard error, warnings to the log file
/// only, everything else to the log file and standard output, and sets the
/// start level Debug until the first statement reads the logger configuration.
/// The log file is <root>/log/<last component of argv0>.log; log/ is made
/// (mode 0750) when the root exists without it.
void ks_log_install_default_destinations(const std::string& argv0);

/// The log file path those destinations use for `argv0`.
[[nodiscard]] std::string ks_log_file_path(const std::string& argv0);
