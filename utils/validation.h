#pragma once
// Validation of identifiers and addresses; never throws.
#include <string>

namespace ks_utils_common {

/// Dotted IPv4 or standard IPv6 text, nothing else.
[[nodiscard]] bool is_ip_address(const std::string& text);
/// 32 hex digits, dashed or not, optionally in braces, version digit 1..5.
[[nodiscard]] bool is_valid_uuid(const std::string& text);
/// False with `error` when the file's status cannot be read; else sets `sparse`
/// when allocated blocks * 512 < size.
[[nodiscard]] bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);

}  // namespace ks_utils_common
