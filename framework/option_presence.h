#pragma once
// Which options the command line named, for the few whose default cannot be
// told from a value given on purpose (-p 1 is also what no -p leaves).
#include <string>

namespace kestrel::framework {

/// Whether the last parsed command line named the option `long_name`
/// ("parallelism"); false before any parse.
[[nodiscard]] bool option_given(const std::string& long_name);

/// Recorded by the command-line parser.
void set_options_given(const std::string& long_names);

}  // namespace kestrel::framework
