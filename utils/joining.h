#pragma once
// Joining lists of strings for messages and the client agent's listings.
#include <string>
#include <vector>

namespace kestrel {

/// Elements of `list` with `separator` between them; "" for an empty list.
[[nodiscard]] std::string join_internal(const std::vector<std::string>& list, const std::string& separator);
/// Joined with "##SEP##" (restore-parameter listing).
[[nodiscard]] std::string join_param(const std::vector<std::string>& list);
/// Joined with ", ".
[[nodiscard]] std::string join_log(const std::vector<std::string>& list);
/// Joined with ",".
[[nodiscard]] std::string join_val(const std::vector<std::string>& list);

}  // namespace kestrel
