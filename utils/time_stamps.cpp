#include "utils/time_stamps.h"

#include <ctime>

namespace kestrel_common {

namespace {

// Both time functions go through the same local-time conversion so that their
// results stay comparable whatever the local zone is.
bool to_seconds(std::tm fields, long& seconds) {
    fields.tm_isdst = 0;
    const std::time_t value = std::mktime(&fields);
    if (value == static_cast<std::time_t>(-1)) return false;
    seconds = static_cast<long>(value);
    return true;
}

}  // namespace

bool get_epoch_time(const std::string& text, long& seconds) {
    std::tm fields{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S.000000Z", &fields);
    // Trailing text (or an embedded NUL) means the stamp is not in the expected form.
    if (end == nullptr || end != text.c_str() + text.size()) return false;
    return to_seconds(fields, seconds);
}

long get_currect_time_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    ::gmtime_r(&now, &fields);
    long seconds = -1;
    (void)to_seconds(fields, seconds);
    return seconds;
}

}  // namespace kestrel_common
