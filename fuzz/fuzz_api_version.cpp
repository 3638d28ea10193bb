// Version documents at a service's root. The input is the configured URL on
// the first line, then the answers (fuzz_support.h).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const auto input = kestrel::fuzz::named_input(data, size);
    if (!input) return 0;
    const conf settings = kestrel::fuzz::cloud_settings();
    kestrel::fuzz::ScriptedApi api(settings, input->rest);
    std::string version;
    std::string root;
    (void)api.get_api_version(input->name, version, &root);
    return 0;
}
