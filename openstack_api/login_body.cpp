/*
 * Builds the JSON bodies of a login at the identity service by joining fixed text fragments with
 * values escaped by json_string_literal, so a quote or backslash in a name or password stays data.
 * make_login_body takes the application-credential body when uses_application_credential holds for
 * the account; otherwise it builds a password body scoped to a project, and the user and admin
 * bodies are scoped differently. make_login_body_for_log copies the settings, puts "XXX" in the
 * password and the secret, and builds the same body from the copy.
 */
#include "openstack_api/login_body.h"

#include "openstack_api/json_helpers.h"

namespace kestrel::openstack {

namespace {

// The fixed fragments keep the exact spacing the identity service has
// always been sent; only the values go through the JSON serialiser.
std::string identity_part(const std::string& name, const std::string& domain, const std::string& password) {
    // Leaves the "auth" object and the outer object open. After the domain closes, "}}}" closes
    // only user, password and identity, so each caller appends its scope and then "}}}}", which
    // closes project, scope, auth and the outer object.
    return R"({ "auth": {"identity": { "methods": ["password"],"password": {"user": { "name": )" +
           json_string_literal(name) + R"(,"domain": { "name": )" + json_string_literal(domain) +
           R"( },"password": )" + json_string_literal(password) + "}}}";
}

// No scope: the credential is bound to its project, and the identity
// service refuses a scope beside it.
std::string credential_body(const conf& s, bool admin) {
    const std::string& id = admin ? s.admin_application_credential_id : s.application_credential_id;
    const std::string& secret = admin ? s.admin_application_credential_secret : s.application_credential_secret;
    std::string body =
        R"({ "auth": {"identity": { "methods": ["application_credential"],"application_credential": { )";
    // The id alone names the credential; without it, the name needs its user and that user's
    // domain. Four objects are open before this member, which is why the return appends "}}}}"
    // after the secret.
    if (!id.empty()) {
        body += R"("id": )" + json_string_literal(id);
    } else {
        body += R"("name": )" +
                json_string_literal(admin ? s.admin_application_credential_name : s.application_credential_name) +
                R"(,"user": { "name": )" + json_string_literal(admin ? s.admin_name : s.username) +
                R"(,"domain": { "name": )" + json_string_literal(s.domain) + " }}";
    }
    return body + R"(,"secret": )" + json_string_literal(secret) + "}}}}";
}

}  // namespace

std::string make_login_body(const conf& s, bool admin) {
    if (uses_application_credential(s, admin)) return credential_body(s, admin);
    if (!admin) {
        std::string body = identity_part(s.username, s.domain, s.password) +
                           R"(,"scope": { "project": { "id": )" + json_string_literal(s.project_id);
        // The region is written inside the project object, beside its id.
        if (!s.region.empty()) body += R"(, "region": )" + json_string_literal(s.region) + " ";
        return body + "}}}}";
    }
    std::string body = identity_part(s.admin_name, s.domain, s.admin_password);
    if (!s.admin_project_name.empty()) {
        body += R"(,"scope": { "project": { "name": )" + json_string_literal(s.admin_project_name);
    } else {
        body += R"(,"scope": { "project": { "id": )" + json_string_literal(s.project_id);
    }
    if (!s.admin_project_domain_name.empty()) {
        body += R"(, "domain": { "name": )" + json_string_literal(s.admin_project_domain_name) + "}";
    }
    return body + "}}}}";
}

std::string make_login_body_for_log(const conf& settings, bool admin) {
    conf shown = settings;
    (admin ? shown.admin_password : shown.password) = "XXX";
    (admin ? shown.admin_application_credential_secret : shown.application_credential_secret) = "XXX";
    return make_login_body(shown, admin);
}

}  // namespace kestrel::openstack
