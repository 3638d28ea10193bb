#pragma once
// The parts of an identity service's token answer: the X-Subject-Token header
// and the expiry in the JSON body.
#include <ctime>
#include <string>
#include <string_view>

namespace kestrel::openstack {

/// Reads one response header line as libcurl hands it over (with its line
/// end): a status line starts a new response (after a redirect) and forgets
/// the token; an "X-Subject-Token" line (name in any case) sets it, trimmed.
void read_token_header_line(std::string_view line, std::string& subject_token);

/// Reads the body of a token answer from its first "{\"token\":" on: the
/// "token" object's "expires_at" string into `expires_at` and, as epoch
/// seconds, into `expires`. 0, or 2 with an Error that begins with
/// `signature` when the body has no such token or date.
[[nodiscard]] int read_token_expiry(const std::string& answer, const std::string& signature,
                                    std::string& expires_at, std::time_t& expires);

}  // namespace kestrel::openstack
