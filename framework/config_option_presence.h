#pragma once
#include <cstdint>

/// Whether a configuration key must have a value after an upgrade.
enum ConfigOptionPresenceType : std::int32_t {
    Mandatory = 0,
    Optional = 1,
};
