/*
 * Maps level values to their names and back, and widens a single configured level into the mask it
 * enables. The name table is built once, on first use, by pairing level_values with the words of
 * level_names in order. to_string and from_string read that table, and log_levels_info_ is a copy
 * of it made during static initialisation.
 */
#include "logging/ks_log.h"

#include <array>
#include <iterator>

namespace KsLogLvl {
namespace {

// Values in the order of the names in the literal below.
constexpr std::array<std::uint32_t, 23> level_values = {
    Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, FuncDetail, FuncCycle, FuncAny,
    Measure, SqlReq, ErrorMask, WarningMask, InfoMask, DebugMask, Debug1Mask, Debug2Mask, Debug3Mask,
    Debug4Mask, FuncAll};

constexpr const char* level_names =
    "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, FuncDetail, FuncCycle, FuncAny, "
    "Measure, SqlReq, ErrorMask, WarningMask, InfoMask, DebugMask, Debug1Mask, Debug2Mask, Debug3Mask, "
    "Debug4Mask, FuncAll";

std::map<std::uint32_t, std::string> build_table() {
    std::map<std::uint32_t, std::string> table;
    std::istringstream words(level_names);
    std::string word;
    // Stops at whichever runs out first, values or words. Each word that >> reads still carries
    // its trailing comma, which the erase removes.
    for (std::size_t i = 0; i < level_values.size() && words >> word; ++i) {
        std::erase(word, ',');
        // emplace keeps the first name of a value: 0x1 stays "Error".
        table.emplace(level_values[i], word);
    }
    return table;
}

// Function-local so statements made during other static initialisers find it built.
const std::map<std::uint32_t, std::string>& table() {
    static const std::map<std::uint32_t, std::string> instance = build_table();
    return instance;
}

constexpr std::array<Level, 14> single_levels = {Error,     Warning,    Info,      Debug,   Debug1,
                                                 Debug2,    Debug3,     Debug4,    FuncBase, FuncDetail,
                                                 FuncCycle, FuncAny,    Measure,   SqlReq};

constexpr std::array<Level, 9> masks_in_order = {ErrorMask,  WarningMask, InfoMask,   DebugMask, Debug1Mask,
                                                 Debug2Mask, Debug3Mask,  Debug4Mask, FuncAll};

}  // namespace

const std::map<std::uint32_t, std::string> log_levels_info_ = table();

Level get_mask(Level level) {
    bool single = false;
    // Only the fourteen single levels are widened; a mask passed in comes back as it is.
    for (Level l : single_levels) single = single || l == level;
    if (!single) return level;
    // The first mask in order that shares a bit wins. Debug3 (0x40) misses every mask up to
    // Debug2Mask (0x3F) and gives Debug3Mask (0x7F), and FuncDetail (0x200) gives FuncAll. Measure
    // shares no bit with any mask and falls through unchanged.
    for (Level mask : masks_in_order)
        if ((mask & level) != 0) return mask;
    return level;
}

std::string to_string(Level level) {
    const auto& names = table();
    auto it = names.find(level);
    return it == names.end() ? std::string("Unknown") : it->second;
}

bool from_string(const std::string& text, Level& level) {
    // A duplicate value keeps only its first name, so "ErrorMask" is not in the table and the
    // look-up fails for it.
    for (const auto& [value, name] : table()) {
        if (name == text) {
            level = static_cast<Level>(value);
            return true;
        }
    }
    return false;
}

}  // namespace KsLogLvl
