// The logger configuration file "ks_logger.config".
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "logging/ks_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    kestrel::fuzz::write_root_file("etc/ks_logger.config", kestrel::fuzz::as_text(data, size));
    {
        const kestrel::fuzz::SilencedStreams quiet;  // warnings of absent variables
        (void)KsLogStream::load_properties();
    }
    // Every later statement is still formatted.
    KsLogStream::global_log_level_ = KsLogLvl::Debug4Mask;
    return 0;
}
