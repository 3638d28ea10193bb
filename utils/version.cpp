/*
 * Formats a Version as dotted text and caches the current version's text as narrow and wide
 * strings.
 */
#include "utils/version.h"

namespace kestrel {

std::string Version::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

const std::string version_current_string = version_current.to_string();
// Copies each char into a wchar_t, which is enough for digits and dots.
const std::wstring version_current_wstring(version_current_string.begin(), version_current_string.end());

}  // namespace kestrel
