#pragma once
// libcurl's verbose trace with the secrets taken out: tokens and
// authorisation headers are masked, request and response bodies (which carry
// passwords) are never shown. Answers the module logs itself go through
// mask_secret_members.
#include <string>
#include <string_view>

typedef void CURL;

namespace kestrel::openstack {

/// `headers` (one or more header lines) with the value of every
/// X-Auth-Token, X-Subject-Token, Authorization and Proxy-Authorization
/// header replaced by "XXX"; names compare without case.
[[nodiscard]] std::string mask_secret_headers(std::string_view headers);

/// `json` (an answer body, whole or cut short) with the string value of
/// every member that holds a secret ("adminPass", "password",
/// "admin_password", "auth_password", "secret", "private_key") replaced by
/// "XXX"; everything else stays byte for byte. Text that is no JSON passes
/// unchanged unless it has such a member.
[[nodiscard]] std::string mask_secret_members(std::string_view json);

/// Switches libcurl's verbose mode on with a trace that goes to standard
/// error like libcurl's own, but through mask_secret_headers.
void enable_masked_trace(CURL* handle);

}  // namespace kestrel::openstack
