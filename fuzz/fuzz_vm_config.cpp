// "vm.config" read back at restore: a restored archive is outside input.
// What reads must write a text that reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/archive/archive_exception.hpp>

#include "fuzz/fuzz_support.h"
#include "records/config_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    server_conf record;
    try {
        kestrel::parse_config_text(kestrel::fuzz::as_text(data, size), record);
    } catch (const boost::archive::archive_exception&) {
        return 0;
    }
    const std::string written = kestrel::config_text(record);
    server_conf again;
    kestrel::parse_config_text(written, again);
    if (kestrel::config_text(again) != written) std::abort();
    return 0;
}
