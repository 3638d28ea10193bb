// Error answers of the OpenStack services: the body's error object as the
// operations report it.
#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "fuzz/fuzz_support.h"
#include "openstack_api/json_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const std::string body = kestrel::fuzz::as_text(data, size);
    const conf settings = kestrel::fuzz::cloud_settings();
    // The script is empty, so any request would throw; the calls below only read the body.
    kestrel::fuzz::ScriptedApi api(settings, "");

    // The raw body goes here before the parse check, so text that is not JSON reaches it too.
    api.report_error_body("int fuzz()", body);
    boost::json::value document;
    if (kestrel::openstack::parse_result_string(body, document) != 0) return 0;
    // The value of every top-level member, whatever its JSON kind, goes to both get_error_info and
    // json_text_unquoted.
    for (const auto& member : document.get_object()) {
        std::string code;
        std::string message;
        (void)api.get_error_info(member.value(), code, message);
        (void)kestrel::openstack::json_text_unquoted(member.value());
    }
    return 0;
}
