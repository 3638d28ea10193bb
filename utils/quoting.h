#pragma once
// Quoting of values for messages and file names. Header-only so that the
// configuration parser can use it without linking the utilities library.
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>

namespace kestrel {

/// Standard stream quoting written into a string (std::quoted).
inline std::string make_quoted_std(std::string_view text, char delimiter, char escape) {
    std::ostringstream out;
    out << std::quoted(text, delimiter, escape);
    return out.str();
}

/// `text` between `delimiter`s, with `escape` before every delimiter or escape inside.
inline std::string as_quoted(std::string_view text, char delimiter = '"', char escape = '\\') {
    return make_quoted_std(text, delimiter, escape);
}
inline std::string as_quoted(const char* text, char delimiter = '"', char escape = '\\') {
    return make_quoted_std(text ? std::string_view(text) : std::string_view(), delimiter, escape);
}

/// `as_quoted` with single quote and backslash; for values in messages.
inline std::string as_quoted_single(std::string_view text) { return as_quoted(text, '\'', '\\'); }

}  // namespace kestrel

namespace kestrel_common {
/// Same as kestrel::as_quoted_single.
inline std::string single_quoted(std::string_view text) { return kestrel::as_quoted_single(text); }
}  // namespace kestrel_common
