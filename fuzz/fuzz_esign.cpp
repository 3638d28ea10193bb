// The signature request of a verification (--esign): its JSON, then the
// hexadecimal signatures written to their files.
#include <cstdint>
#include <string>

#include "framework/esign.h"
#include "fuzz/fuzz_support.h"
#include "utils/kestrel_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    std::string archive_name;
    std::string archive_sign;
    std::string snapshot_sign;
    if (!kestrel::module::parse_esign_json(kestrel::fuzz::as_text(data, size), archive_name, archive_sign,
                                           snapshot_sign))
        return 0;
    (void)kestrel::module::write_esign(archive_sign, kestrel::root_path("var/tasks/fuzz.signature"));
    (void)kestrel::module::write_esign(snapshot_sign, kestrel::root_path("var/tasks/fuzz.snapshot.signature"));
    return 0;
}
