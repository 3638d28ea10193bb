// The identity service's answer to a login: header lines as libcurl hands
// them over, an empty line, then the body.
#include <cstdint>
#include <ctime>
#include <string>

#include "fuzz/fuzz_support.h"
#include "openstack_api/token_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const std::string input = kestrel::fuzz::as_text(data, size);
    // The headers end at the first blank line and keep the last header's CR LF; the body starts
    // after that line. For "A: b\r\n\r\n{}" this gives headers "A: b\r\n" and body "{}". Without a
    // blank line, everything is headers and the body is empty.
    const auto headers_end = input.find("\r\n\r\n");
    const std::string headers = input.substr(0, headers_end == std::string::npos ? input.size() : headers_end + 2);
    const std::string body = headers_end == std::string::npos ? std::string() : input.substr(headers_end + 4);

    std::string token;
    std::size_t start = 0;
    // Each line is passed with its own line end, as libcurl's header callback gets it. A last line
    // without a line end runs to the end of the headers.
    while (start < headers.size()) {
        auto end = headers.find('\n', start);
        end = end == std::string::npos ? headers.size() : end + 1;
        kestrel::openstack::read_token_header_line(std::string_view(headers).substr(start, end - start), token);
        start = end;
    }
    std::string expires_at;
    std::time_t expires = 0;
    (void)kestrel::openstack::read_token_expiry(body, "int curlAPI::login(bool)", expires_at, expires);
    return 0;
}
