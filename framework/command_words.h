#pragma once
// Values that go onto the archiver's and tar's shell command lines. Plain
// values (letters, digits and a few path characters) are written as they are,
// so the usual command lines read as before; anything else becomes one
// literal shell word.
#include <string>
#include <string_view>

namespace kestrel::module {

/// True when `text` is non-empty and holds only characters that no shell
/// treats specially: letters, digits and "_-./,:@+=%".
[[nodiscard]] bool is_plain_word(std::string_view text);

/// `text` unchanged when it is plain, otherwise kestrel::as_shell_word(text).
[[nodiscard]] std::string command_word(std::string_view text);

/// The backslash escaping of shield_string_for_command, which leaves control
/// characters (tab, line feed) and empty values unprotected; those get
/// kestrel::as_shell_word instead.
[[nodiscard]] std::string shielded_word(std::string_view text);

}  // namespace kestrel::module
