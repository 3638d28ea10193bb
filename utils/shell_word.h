#pragma once
// Outside values (names from the cloud, archives, task parameters) must reach
// a shell command line as exactly one literal word.
#include <string>
#include <string_view>

namespace kestrel {

/// `text` as one literal /bin/sh word: wrapped in single quotes, each single
/// quote written as '\''. Nothing inside is expanded or split, and an empty
/// value stays one (empty) word.
[[nodiscard]] std::string as_shell_word(std::string_view text);

/// True when `text` is a single non-empty file name (no '/', not "." or "..",
/// no NUL or control characters); for names read from archives.
[[nodiscard]] bool is_plain_file_name(std::string_view text);

}  // namespace kestrel
