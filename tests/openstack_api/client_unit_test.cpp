// Parts of the client that need no service: the login body, token expiry,
// the masking of the verbose trace and the redirect policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/curl_api.h"
#include "openstack_api/curl_trace.h"
#include "openstack_api/log_capture.h"
#include "openstack_api/login_body.h"
#include "openstack_api/redirect_policy.h"

using kestrel::openstack::make_login_body;
using kestrel::openstack::mask_secret_headers;
using kestrel::openstack::mask_secret_members;

namespace {

// These settings have no region and no admin project name, so both login bodies start out scoped
// by project id.
conf demo_settings() {
    conf s;
    s.project_id = "1bb63a105abf478ba4d6e593694495a6";
    s.username = "demo";
    s.password = "demo-secret";
    s.admin_name = "admin";
    s.admin_password = "admin-secret";
    s.domain = "Default";
    return s;
}

TEST(LoginBody, KeepsTheTextTheIdentityServiceIsSent) {
    conf s = demo_settings();
    // The bodies are compared as exact text, so any change of spacing or member order fails here
    // even when the JSON means the same.
    const std::string identity =
        R"({ "auth": {"identity": { "methods": ["password"],"password": {"user": { "name": "demo","domain": { "name": "Default" },"password": "demo-secret"}}})";
    const std::string admin_identity =
        R"({ "auth": {"identity": { "methods": ["password"],"password": {"user": { "name": "admin","domain": { "name": "Default" },"password": "admin-secret"}}})";

    EXPECT_EQ(make_login_body(s, false),
              identity + R"(,"scope": { "project": { "id": "1bb63a105abf478ba4d6e593694495a6"}}}})");
    EXPECT_EQ(make_login_body(s, true),
              admin_identity + R"(,"scope": { "project": { "id": "1bb63a105abf478ba4d6e593694495a6"}}}})");

    // A region is added next to the project id, in the user body only. An admin project name makes
    // the admin body scope by name instead of id, and an admin project domain name adds its domain
    // to that scope.
    s.region = "RegionOne";
    s.admin_project_name = "admin";
    EXPECT_EQ(make_login_body(s, false),
              identity +
                  R"(,"scope": { "project": { "id": "1bb63a105abf478ba4d6e593694495a6", "region": "RegionOne" }}}})");
    EXPECT_EQ(make_login_body(s, true), admin_identity + R"(,"scope": { "project": { "name": "admin"}}}})");

    s.admin_project_domain_name = "Default";
    EXPECT_EQ(make_login_body(s, true),
              admin_identity + R"(,"scope": { "project": { "name": "admin", "domain": { "name": "Default"}}}}})");
    for (bool admin : {false, true}) EXPECT_NO_THROW((void)boost::json::parse(make_login_body(s, admin)));
}

TEST(LoginBody, QuotesAndBackslashesInValuesStayData) {
    // Quotes, backslashes, a closing brace and a newline in the values must all be escaped.
    // Parsing the body has to give back each value unchanged in its place, for the user and the
    // admin body alike.
    conf s = demo_settings();
    s.username = R"(de"mo)";
    s.password = R"(p\a"s}s)";
    s.domain = "Dom\\";
    s.region = "R\"1";
    s.admin_password = "\"";
    s.admin_project_name = "x\ny";
    s.admin_project_domain_name = "\\";
    for (bool admin : {false, true}) {
        const auto body = boost::json::parse(make_login_body(s, admin));
        const auto& user = body.at_pointer("/auth/identity/password/user");
        EXPECT_EQ(user.at("name").as_string(), admin ? s.admin_name : s.username);
        EXPECT_EQ(user.at("password").as_string(), admin ? s.admin_password : s.password);
        EXPECT_EQ(user.at_pointer("/domain/name").as_string(), s.domain);
        const auto& project = body.at_pointer("/auth/scope/project");
        if (admin) {
            EXPECT_EQ(project.at("name").as_string(), s.admin_project_name);
            EXPECT_EQ(project.at_pointer("/domain/name").as_string(), s.admin_project_domain_name);
        } else {
            EXPECT_EQ(project.at("region").as_string(), s.region);
        }
    }
}

TEST(TokenExpiry, DropsTokensWithinTheMarginOnly) {
    struct Case {
        std::time_t user_expires, admin_expires;
        bool user_kept, admin_kept;
    };
    // Tokens within 120 seconds of expiry are dropped: at now + 120 the token goes, while at now +
    // 121 it stays. An expiry of 0 means no token yet and is never dropped, and each token is
    // judged on its own.
    const std::time_t now = 1'000'000;
    const std::vector<Case> cases{
        {0, 0, true, true},                      // no token obtained yet: nothing to drop
        {now + 121, now + 121, true, true},      // keystoneauth's margin: two minutes
        {now + 120, now + 121, false, true},     // both are checked on every request
        {now + 121, now + 120, true, false},
        {now - 5, now + 3600, false, true},      // already past
    };
    const conf settings;
    for (const auto& c : cases) {
        kestrel_test::LogCapture log;
        // A fresh curlAPI per case keeps one case's tokens and log lines out of the next.
        // drop_expiring_tokens clears only the token text and leaves the expiry time as it was,
        // and each dropped token logs a debug line.
        curlAPI api(settings);
        api.user_token = "u";
        api.admin_token = "a";
        api.user_token_expires = c.user_expires;
        api.admin_token_expires = c.admin_expires;
        api.drop_expiring_tokens(now);
        EXPECT_EQ(api.user_token.empty(), !c.user_kept) << c.user_expires - now;
        EXPECT_EQ(api.admin_token.empty(), !c.admin_kept) << c.admin_expires - now;
        EXPECT_EQ(api.user_token_expires, c.user_expires);
        EXPECT_EQ(log.contains("Debug: Empty user token to request the new one"), !c.user_kept);
        EXPECT_EQ(log.contains("Debug: Empty admin token to request the new one"), !c.admin_kept);
    }
}

TEST(TraceMasking, HidesTokenAndAuthorisationValues) {
    // Header names match regardless of case and of a space before or after the colon. The value,
    // up to the line end or the end of the text, becomes "XXX" after one space, and the line
    // ending itself is kept. A longer name such as X-Auth-Token-Hint, or the name appearing as
    // another header's value, is left alone. Authorization loses its scheme along with the
    // credentials.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"X-Auth-Token: gAAAAAB-secret\r\n", "X-Auth-Token: XXX\r\n"},
        {"x-subject-token:gAAAAAB-secret\r\n", "x-subject-token: XXX\r\n"},
        {"Authorization: Basic ZGVtbw==\n", "Authorization: XXX\n"},
        {"X-Auth-Token : spaced\r\n", "X-Auth-Token : XXX\r\n"},
        {"X-Auth-Token-Hint: visible\r\n", "X-Auth-Token-Hint: visible\r\n"},
        {"Vary: X-Auth-Token\r\n", "Vary: X-Auth-Token\r\n"},
        {"GET /servers HTTP/1.1\r\nHost: h\r\nX-Auth-Token: t0k\r\nAccept: application/json\r\n\r\n",
         "GET /servers HTTP/1.1\r\nHost: h\r\nX-Auth-Token: XXX\r\nAccept: application/json\r\n\r\n"},
        {"X-Subject-Token: no-line-end", "X-Subject-Token: XXX"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mask_secret_headers(in), out) << in;
}

TEST(TraceMasking, HidesSecretMembersOfAnswers) {
    // String values of adminPass, private_key, password, secret, auth_password and admin_password
    // become "XXX", with whitespace between name and value, and escaped quotes inside the value,
    // handled. A secret name used as a value, or one holding an object or null, is left as it is.
    // A value cut off at the end of the answer is masked to the end with no closing quote added,
    // and text that is not JSON passes through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"server": {"id": "a1", "adminPass": "kF9s2Lq"}})", R"({"server": {"id": "a1", "adminPass": "XXX"}})"},
        {"{\"adminPass\" :\n \"kF9s2Lq\", \"x\": 1}", "{\"adminPass\" :\n \"XXX\", \"x\": 1}"},
        {R"({"adminPass": "q\"uo\\te", "name": "web"})", R"({"adminPass": "XXX", "name": "web"})"},
        {R"({"keypair": {"private_key": "-----BEGIN", "password": "p", "secret": "s", "auth_password": "c"}})",
         R"({"keypair": {"private_key": "XXX", "password": "XXX", "secret": "XXX", "auth_password": "XXX"}})"},
        {R"({"admin_password": "a"})", R"({"admin_password": "XXX"})"},
        // Names as values, objects and null under a secret name stay.
        {R"({"methods": ["password"], "password": {"user": {"name": "adminPass"}}, "secret": null})",
         R"({"methods": ["password"], "password": {"user": {"name": "adminPass"}}, "secret": null})"},
        {R"({"name": "adminPass: x"})", R"({"name": "adminPass: x"})"},
        {R"({"server": {"adminPass": "cut sh)", R"({"server": {"adminPass": "XXX)"},  // an answer cut short
        {"not json at all", "not json at all"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mask_secret_members(in), out) << in;
}

TEST(RedirectPolicy, SameOriginIsSchemeHostAndPort) {
    struct Case {
        const char* from;
        const char* to;
        bool same;
    };
    // Origins match on scheme, on host regardless of case, and on port, with an absent port taken
    // as 80 for http and 443 for https. Paths are ignored, and text that is not a URL never
    // matches.
    const std::vector<Case> cases{
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000/v3/", true},
        {"https://keystone.example/identity", "https://KEYSTONE.example:443/identity/v3/", true},
        {"http://h/", "http://h:80/x", true},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5001/v3/", false},
        {"http://127.0.0.1:5000", "http://localhost:5000/v3/", false},
        {"https://h:443/", "http://h:443/", false},
        {"https://h/", "http://h/", false},
        {"http://h/", "https://h/", false},
        {"http://h/", "not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kestrel::openstack::same_origin(c.from, c.to), c.same) << c.from << " " << c.to;
}

TEST(Settings, VerifyTlsByDefault) {
    // A default conf verifies TLS with no CA file, uses 5-second timeouts and the virsh script
    // transport, and has verbose tracing off. A curlAPI built from it starts with the 120-second
    // refresh margin, no token expiry times and no network URL.
    const conf settings;
    EXPECT_FALSE(settings.ssl_verify_disabled);
    EXPECT_TRUE(settings.ca_info.empty());
    EXPECT_EQ(settings.timeout, 5U);
    EXPECT_EQ(settings.script_transport, "virsh");
    EXPECT_EQ(settings.ssh_connection_timeout, 5U);
    EXPECT_FALSE(settings.curl_verbose);

    curlAPI api(settings);
    EXPECT_EQ(api.token_refresh_margin, 120);
    EXPECT_EQ(api.user_token_expires, 0);
    EXPECT_EQ(api.admin_token_expires, 0);
    EXPECT_TRUE(api.get_network_url().empty());
}

}  // namespace
