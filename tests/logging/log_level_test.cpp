/*
 * Checks the KsLogLvl helpers: get_mask widening a level into the bits it enables, to_string
 * naming values from the log_levels_info_ table, and from_string parsing exact names back into
 * values.
 */
#include "logging/ks_log.h"

#include <gtest/gtest.h>

using namespace KsLogLvl;

TEST(LogLevel, MaskOfConfiguredLevel) {
    struct Case {
        std::uint32_t level, mask;
    };
    // Error through Debug4 widen to include every lower bit, so Info gives 0x7. All Func levels
    // give 0xF00. Measure, SqlReq, the mask values and unlisted values such as 0x5 pass through
    // unchanged, and 0 stays 0.
    const Case cases[] = {
        {Error, 0x1},       {Warning, 0x3},      {Info, 0x7},       {Debug, 0xF},          {Debug1, 0x1F},
        {Debug3, 0x7F},     {Debug4, 0xFF},      {FuncBase, 0xF00}, {FuncCycle, 0xF00},    {FuncAny, 0xF00},
        {Measure, 0x10000}, {SqlReq, 0x20000},   {WarningMask, 0x3}, {Debug2Mask, 0x3F},   {FuncAll, 0xF00},
        {0x5, 0x5},         {0x10004, 0x10004},  {0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_mask(static_cast<Level>(c.level)), c.mask) << std::hex << "level 0x" << c.level;
}

TEST(LogLevel, NamesOfValues) {
    EXPECT_EQ(log_levels_info_.size(), 22u);
    // ErrorMask has no name of its own and prints as "Error". Values with no table entry print
    // "Unknown".
    const std::pair<std::uint32_t, const char*> cases[] = {
        {Error, "Error"},    {ErrorMask, "Error"},     {Warning, "Warning"},       {WarningMask, "WarningMask"},
        {Debug4, "Debug4"},  {FuncAny, "FuncAny"},     {SqlReq, "SqlReq"},         {Debug3Mask, "Debug3Mask"},
        {FuncAll, "FuncAll"}, {0x5, "Unknown"},        {0x40000, "Unknown"},
    };
    for (const auto& [value, name] : cases) EXPECT_EQ(to_string(static_cast<Level>(value)), name);
}

TEST(LogLevel, ParsesExactNamesOnly) {
    const std::pair<const char*, std::uint32_t> known[] = {
        {"Error", 0x1}, {"Debug2Mask", 0x3F}, {"Debug3Mask", 0x7F}, {"FuncAll", 0xF00}, {"Measure", 0x10000}};
    for (const auto& [name, value] : known) {
        Level level = Info;
        EXPECT_TRUE(from_string(name, level)) << name;
        EXPECT_EQ(level, value) << name;
    }
    // "ErrorMask" lost its entry to "Error"; no case folding, no trimming.
    for (const char* name : {"info", "ErrorMask", " Info", "Info ", "", "Unknown"}) {
        // The output is seeded with Measure to show that a failed parse leaves it untouched.
        Level level = Measure;
        EXPECT_FALSE(from_string(name, level)) << '"' << name << '"';
        EXPECT_EQ(level, Measure) << '"' << name << '"';
    }
}
