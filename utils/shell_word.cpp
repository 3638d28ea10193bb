#include "utils/shell_word.h"

namespace kestrel {

std::string as_shell_word(std::string_view text) {
    // Inside single quotes /bin/sh expands nothing; a quote itself has to close
    // the quoting, be escaped and reopen it.
    std::string word;
    word.reserve(text.size() + 2);
    word += '\'';
    for (const char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return word;
}

bool is_plain_file_name(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

}  // namespace kestrel
