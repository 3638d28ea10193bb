#pragma once
// The request body of a password login at the identity service.
#include <string>

#include "openstack_api/conf.h"

namespace kestrel::openstack {

/// Body that asks for the user token (`admin` false: user name, password and
/// project id of `settings`, region when set) or the admin token (admin name
/// and password; project name or else project id; project domain when set).
/// Every value is a JSON string literal, so quotes and backslashes stay data.
[[nodiscard]] std::string make_login_body(const conf& settings, bool admin);

}  // namespace kestrel::openstack
