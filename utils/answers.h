#pragma once
// Yes/no answers given by the client in special parameters.
#include <string>
#include <vector>

namespace kestrel_common {

/// True when `answer` equals an element of `list`; lower-cased first unless `as_is`.
[[nodiscard]] bool look_for_answer(const std::vector<std::string>& list, const std::string& answer, bool as_is);
/// "yes", "y", "true", "t" in any case.
[[nodiscard]] bool is_client_answer_yes(const std::string& text);
/// "no", "n", "false", "f" in any case.
[[nodiscard]] bool is_client_answer_no(const std::string& text);

}  // namespace kestrel_common
