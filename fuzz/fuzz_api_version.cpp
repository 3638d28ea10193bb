// Version documents at a service's root. The input is the configured URL on
// the first line, then the answers (fuzz_support.h).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const std::string input = kestrel::fuzz::as_text(data, size);
    const auto line_end = input.find('\n');
    if (line_end == std::string::npos) return 0;
    const conf settings = kestrel::fuzz::cloud_settings();
    kestrel::fuzz::ScriptedApi api(settings, std::string_view(input).substr(line_end + 1));
    std::string version;
    std::string root;
    (void)api.get_api_version(input.substr(0, line_end), version, &root);
    return 0;
}
