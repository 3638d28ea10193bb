// A deletion request for archives in client-defined storages: a JSON object
// whose values are "<kind>-<id>@<name>".
#include <cstdint>
#include <string>

#include "framework/client_storage.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const std::string text = kestrel::fuzz::as_text(data, size);
    kestrel::module::ClientDefinedArchiveItems items;
    if (kestrel::module::parse_json_of_client_defined_storage(text, items))
        (void)kestrel::module::delete_from_client_defined_storage(items);
    kestrel::module::ClientDefinedArchiveInfo info;
    (void)kestrel::module::split_client_defined_archive_name(text, info);
    return 0;
}
