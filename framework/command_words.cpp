/*
 * Turns values into shell command-line words, leaving plain ASCII words as they are and passing
 * the rest to kestrel::as_shell_word or to the module's backslash escaping.
 */
#include "framework/command_words.h"

#include "framework/ks_module_universal.h"
#include "utils/shell_word.h"

namespace kestrel::module {

bool is_plain_word(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        // Only ASCII letters and digits count, so a space or any byte of 0x80 or above makes the
        // word not plain.
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("_-./,:@+=%").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

std::string command_word(std::string_view text) {
    return is_plain_word(text) ? std::string(text) : kestrel::as_shell_word(text);
}

std::string shielded_word(std::string_view text) {
    bool control = text.empty();
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) control = true;
    // An empty value or any byte below 0x20 or equal to 0x7f, such as in "a\tb", is quoted whole;
    // everything else is escaped on a copy.
    if (control) return kestrel::as_shell_word(text);
    std::string shielded(text);
    KsModuleUniversal::shield_string_for_command(shielded);
    return shielded;
}

}  // namespace kestrel::module
