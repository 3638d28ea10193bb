#pragma once
// Constants the module shares with the writers of its task files and with the
// other module processes of the installation. They are settings, not secrets
// baked into the code: an installation may override them in
// "<root>/etc/ks_module_guards.conf"; the built-in values apply otherwise.
#include <array>
#include <string>

namespace kestrel::module {

struct GuardSettings {
    /// Initial counter block of the module specials cipher (16 printable characters).
    std::string specials_counter;
    /// The two fixed bytes that open the counter of the client-defined storages file.
    std::array<unsigned char, 2> storages_counter{};
    /// HMAC key of the lock file names: 93 decimal digits.
    std::string lock_name_key;

    /// The built-in values.
    [[nodiscard]] static GuardSettings defaults();
    /// Path of the settings file under the installation root.
    [[nodiscard]] static std::string file_path();
    /// Settings from `path`: each key that is present and well formed replaces
    /// its built-in value; a missing file gives the defaults, a malformed value
    /// is reported as a warning and ignored.
    [[nodiscard]] static GuardSettings load(const std::string& path);
    /// `load(file_path())`.
    [[nodiscard]] static GuardSettings load();
};

}  // namespace kestrel::module
