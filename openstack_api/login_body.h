#pragma once
// The request body of a login at the identity service: password or
// application credential.
#include <string>

#include "openstack_api/conf.h"

namespace kestrel::openstack {

/// Body that asks for the user token (`admin` false: user name, password and
/// project id of `settings`, region when set) or the admin token (admin name
/// and password; project name or else project id; project domain when set).
/// With an application credential of that account (uses_application_credential)
/// the body names the credential (id, or name with its user and domain) and
/// its secret, without a scope. Every value is a JSON string literal, so
/// quotes and backslashes stay data.
[[nodiscard]] std::string make_login_body(const conf& settings, bool admin);

/// The same body with "XXX" in place of the password or secret, for the log. Built
/// rather than masked: the body holds the password JSON-escaped, which a
/// search for the password as typed misses when it has a quote, a backslash
/// or a control character.
[[nodiscard]] std::string make_login_body_for_log(const conf& settings, bool admin);

}  // namespace kestrel::openstack
