/*
 * Declares a three-part version number with dotted text and memberwise equality, plus constants
 * for an unknown and the current version.
 */
#pragma once
// The module's version.
#include <cstdint>
#include <string>

namespace kestrel {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    /// "major.minor.patch"
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const Version&, const Version&) = default;
};

// All fields are zero, so it compares equal to a default-constructed Version.
inline constexpr Version version_unknown{0, 0, 0};
inline constexpr Version version_current{2, 1, 1};
/// Text of version_current ("2.1.1").
extern const std::string version_current_string;
extern const std::wstring version_current_wstring;

}  // namespace kestrel
