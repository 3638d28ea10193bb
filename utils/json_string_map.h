#pragma once
// Flat JSON objects read as string maps (task specials).
#include <map>
#include <string>

namespace kestrel_common {

/// Members of a JSON object: strings as their content, other values as JSON
/// text. Empty map (with an Error logged) for invalid JSON or a non-object.
[[nodiscard]] std::map<std::string, std::string> parse_json_string_map(const std::string& text);

}  // namespace kestrel_common
