#pragma once
// Local restrictions: resource names, one per line exactly as written, that the
// administrator of the protected host forbids backing up.
#include <string>
#include <vector>

namespace kestrel::module {

/// Every line of the file at `path`, in order; empty when it does not exist, or
/// (with an error) when it cannot be opened.
[[nodiscard]] std::vector<std::string> read_local_restrictions(const std::string& path);
/// False when some restriction equals `resource` exactly.
[[nodiscard]] bool check_local_restrictions(const std::vector<std::string>& restrictions, const std::string& resource);

}  // namespace kestrel::module
