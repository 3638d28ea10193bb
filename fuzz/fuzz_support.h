#pragma once
// Shared pieces of the fuzz targets: a private installation root, quiet
// logging, no sleeping in polls, and a REST client that answers from the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "openstack_api/conf.h"
#include "openstack_api/curl_api.h"

namespace kestrel::fuzz {

/// Once per process: KESTREL_ROOT becomes a fresh temporary directory (with
/// etc/, var/tasks/ and log/), every log statement is formatted but written
/// nowhere, and PollWait no longer sleeps. Cheap after the first call.
void setup();

/// The input as text.
[[nodiscard]] inline std::string as_text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

/// Writes `content` to `relative` below the root (truncating); returns the path.
std::string write_root_file(const std::string& relative, std::string_view content);

/// An input whose first line names what is fuzzed (an operation, a listing,
/// a reader, a URL) and whose rest is its material.
struct NamedInput {
    std::string name;
    std::string_view rest;  ///< a view into the input
};
/// Splits at the first line end; nothing when there is none.
[[nodiscard]] std::optional<NamedInput> named_input(const std::uint8_t* data, std::size_t size);

/// Splits at every `separator` byte (n separators give n + 1 pieces).
[[nodiscard]] std::vector<std::string> split(std::string_view text, char separator);

/// Standard output and error (std::cout, std::cerr) discard what is written
/// while an instance lives.
class SilencedStreams {
public:
    SilencedStreams();
    ~SilencedStreams();
    SilencedStreams(const SilencedStreams&) = delete;
    SilencedStreams& operator=(const SilencedStreams&) = delete;

private:
    std::streambuf* out_;
    std::streambuf* err_;
};

/// Separates the answers of one input of the OpenStack targets.
inline constexpr char answer_separator = '\x1e';

/// A REST client whose requests are answered, in order, by the pieces of the
/// input (split at answer_separator). A piece that begins with three digits
/// and a blank gives that HTTP status and the rest as body; otherwise the
/// status is 200. Once the pieces are used up every request fails as a
/// refused connection does, so polling loops end.
class ScriptedApi : public curlAPI {
public:
    ScriptedApi(const conf& settings, std::string_view input);

    [[nodiscard]] int process_curl_api_request(const std::string& url, openstack::RequestType type,
                                               std::string& response, const std::string& body, bool admin,
                                               bool authenticated) override;

private:
    std::vector<std::string> answers_;
    std::size_t next_ = 0;
};

/// Settings of a plausible cloud for the ScriptedApi.
[[nodiscard]] conf cloud_settings();

}  // namespace kestrel::fuzz
