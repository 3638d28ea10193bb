/*
 * Reads the installation's overrides of the shared guard constants from a key-value file under the
 * installation root. load starts from the built-in defaults and replaces each key only when its
 * value has the exact expected shape; a malformed key is reported and skipped. A missing file, or
 * one that cannot be read, leaves the defaults in force.
 */
#include "framework/guard_settings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "config/config_file.h"
#include "logging/ks_log.h"
#include "utils/kestrel_root.h"
#include "utils/quoting.h"

namespace kestrel::module {

namespace {

constexpr const char* specials_counter_key = "specials_counter";
constexpr const char* storages_counter_key = "storages_counter";
constexpr const char* lock_name_key_key = "lock_name_key";

// Accepts 0x20 through 0x7e only, so tabs, control bytes and any non-ASCII byte are refused.
bool is_printable_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

bool all_digits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void ignore_value(const std::string& path, const char* key) {
    KS_LOG_FN(KsLogLvl::Warning) << ": malformed value of " << kestrel::as_quoted_single(key) << " in "
                                 << kestrel::as_quoted_single(path) << " ignored, built-in value used";
}

}  // namespace

GuardSettings GuardSettings::defaults() {
    GuardSettings settings;
    settings.specials_counter = "KsModuleSpecials";
    settings.storages_counter = {0x4b, 0x53};
    settings.lock_name_key =
        "130117687338097656167563100942032067019990519083194942067368387254712148286040939791331749200";
    return settings;
}

std::string GuardSettings::file_path() { return kestrel::root_path("etc/ks_module_guards.conf"); }

GuardSettings GuardSettings::load() { return load(file_path()); }

GuardSettings GuardSettings::load(const std::string& path) {
    GuardSettings settings = defaults();
    std::error_code ec;
    // When the existence check itself fails, ec is set and exists returns false, so that case also
    // falls back to the defaults.
    if (!std::filesystem::exists(path, ec)) return settings;

    try {
        const ks_config::ConfigFile file(path);
        if (file.variableExists(specials_counter_key)) {
            const std::string value = file[specials_counter_key];
            if (value.size() == 16 && is_printable_ascii(value))
                settings.specials_counter = value;
            else
                ignore_value(path, specials_counter_key);
        }
        if (file.variableExists(storages_counter_key)) {
            const std::string value = file[storages_counter_key];
            // Exactly four hex digits, two per byte, in either case: "1aFF" gives {0x1a, 0xff},
            // while "1aF" or "1aFG" is ignored.
            const bool ok = value.size() == 4 &&
                            std::all_of(value.begin(), value.end(), [](char c) { return hex_value(c) >= 0; });
            if (ok) {
                for (std::size_t i = 0; i < 2; ++i)
                    settings.storages_counter[i] =
                        static_cast<unsigned char>(hex_value(value[2 * i]) * 16 + hex_value(value[2 * i + 1]));
            } else {
                ignore_value(path, storages_counter_key);
            }
        }
        if (file.variableExists(lock_name_key_key)) {
            const std::string value = file[lock_name_key_key];
            if (value.size() == 93 && all_digits(value))
                settings.lock_name_key = value;
            else
                ignore_value(path, lock_name_key_key);
        }
    } catch (const std::exception& e) {
        // Any exception discards the whole file, including keys that were already accepted, and
        // returns the defaults.
        KS_LOG_FN(KsLogLvl::Warning) << ": " << e.what() << ", built-in values used";
        return defaults();
    }
    return settings;
}

}  // namespace kestrel::module
