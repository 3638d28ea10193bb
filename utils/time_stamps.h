#pragma once
// Time stamps of the identity service, compared with the current time.
#include <string>

namespace kestrel_common {

/// Parses "%Y-%m-%dT%H:%M:%S.000000Z" (fraction must be six zeros) through
/// the local-time conversion; false when the text does not match.
[[nodiscard]] bool get_epoch_time(const std::string& text, long& seconds);
/// Current UTC fields converted with the local-time conversion (comparable
/// with get_epoch_time).
[[nodiscard]] long get_currect_time_utc();

}  // namespace kestrel_common
