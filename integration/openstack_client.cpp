/*
 * A blocking libcurl client for the integration stage. Cloud::from_environment reads endpoints and
 * credentials from environment variables. A Session's constructor logs in with a password scoped
 * to one project and keeps the token from the X-Subject-Token header. call and must send every
 * later request through http, adding the token and the service's microversion header. http uses a
 * fresh easy handle per request and collects the body and the token through two callbacks.
 */
#include "openstack_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace integ {

namespace {

// An empty value counts as unset, so a variable that is exported with no value also stops the
// setup, with its name in the message.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string("environment variable ") + name + " is not set");
    return value;
}

// Appends every chunk and reports it all as taken; if it returned less than size * count, libcurl
// would abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// Called once per header line, with the line end included. The name is compared without regard to
// case, because HTTP header names ignore case. Blanks and CR LF around the value are trimmed, so
// "x-subject-token:  abc\r\n" stores "abc". A later matching line overwrites an earlier one.
size_t on_header(char* data, size_t size, size_t count, void* sink) {
    const std::string line(data, size * count);
    static const std::string name = "x-subject-token:";
    if (line.size() > name.size()) {
        std::string head = line.substr(0, name.size());
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == name) {
            std::string value = line.substr(name.size());
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            *static_cast<std::string*>(sink) = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        }
    }
    return size * count;
}

}  // namespace

Cloud Cloud::from_environment() {
    Cloud cloud;
    cloud.auth_url = env("OS_AUTH_URL");
    cloud.nova_url = env("NOVA_URL");
    cloud.cinder_root = env("CINDER_URL");
    cloud.glance_url = env("GLANCE_URL");
    cloud.instances_path = env("NOVA_INSTANCES_PATH");
    cloud.domain = env("OS_USER_DOMAIN_NAME");
    cloud.admin_user = env("OS_ADMIN_USERNAME");
    cloud.admin_password = env("OS_ADMIN_PASSWORD");
    cloud.admin_project = env("OS_ADMIN_PROJECT_ID");
    cloud.admin_project_name = env("OS_ADMIN_PROJECT_NAME");
    cloud.demo_user = env("OS_DEMO_USERNAME");
    cloud.demo_password = env("OS_DEMO_PASSWORD");
    cloud.demo_project = env("OS_DEMO_PROJECT_ID");
    return cloud;
}

Reply http(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
           const std::string& body) {
    // The handle and the header list are owned by unique_ptrs, so both are freed on every way out,
    // including the throws below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    curl_slist* list = nullptr;
    for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);
    Reply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    // The body is given with an explicit size. A POST with no body therefore still sends an empty
    // one, and other methods without a body send none.
    if (!body.empty() || method == "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.subject_token);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
    // Stops libcurl from using signals, because requests come from more than one thread (the
    // test's attachment watcher runs alongside the tests).
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(curl.get());
    // Only a failed transfer throws. Every HTTP status, 4xx and 5xx included, goes back to the
    // caller to judge.
    if (code != CURLE_OK) throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(code));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    boost::system::error_code ignored;
    // An empty or non-JSON body leaves json null instead of throwing.
    reply.json = boost::json::parse(reply.body, ignored);
    if (ignored) reply.json = nullptr;
    return reply;
}

Session::Session(const Cloud& cloud, const std::string& user, const std::string& password, const std::string& project)
    : cloud_(cloud), project_(project) {
    // Password login: the user is found by name within the cloud's domain, and the token is scoped
    // to the project by its id.
    const boost::json::object auth{
        {"auth",
         {{"identity",
           {{"methods", {"password"}},
            {"password", {{"user", {{"name", user}, {"domain", {{"name", cloud.domain}}}, {"password", password}}}}}}},
          {"scope", {{"project", {{"id", project}}}}}}}};
    const Reply reply = http("POST", cloud.auth_url + "/auth/tokens", {"Content-Type: application/json"},
                             boost::json::serialize(auth));
    // Keystone answers a successful token request with 201 and puts the token in a header, not in
    // the body.
    if (reply.status != 201 || reply.subject_token.empty())
        throw std::runtime_error("no token for " + user + ": " + std::to_string(reply.status) + " " + reply.body);
    token_ = reply.subject_token;
}

Reply Session::call(const std::string& method, const std::string& url, const std::string& body,
                    const std::string& content_type) const {
    std::vector<std::string> headers = {"X-Auth-Token: " + token_, "Accept: application/json"};
    if (!body.empty()) headers.emplace_back("Content-Type: " + content_type);
    // rfind(prefix, 0) == 0 is a prefix test. The microversion fields are read on each call, so a
    // caller can change one between requests. URLs under neither service, such as Glance or
    // identity, get no version header.
    if (url.rfind(cloud_.nova_url, 0) == 0)
        headers.push_back("OpenStack-API-Version: compute " + compute_microversion);
    else if (url.rfind(cloud_.cinder_root, 0) == 0)
        headers.push_back("OpenStack-API-Version: volume " + volume_microversion);
    return http(method, url, headers, body);
}

// Always sends the default JSON content type. The value it returns can be null when the accepted
// answer had no JSON body.
boost::json::value Session::must(const std::string& method, const std::string& url, const std::string& body,
                                 std::initializer_list<long> expected) const {
    const Reply reply = call(method, url, body);
    for (long status : expected)
        if (reply.status == status) return reply.json;
    throw std::runtime_error(method + " " + url + " answered " + std::to_string(reply.status) + ": " + reply.body);
}

// done is checked before the deadline, so it always runs at least once: with a limit of 0 it runs
// exactly once. After the last sleep it runs once more, even if the deadline has already passed.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// Numbers, booleans and null members also give an empty string, just as a missing member does.
std::string text(const boost::json::value& object, const char* key) {
    if (!object.is_object()) return {};
    const auto* member = object.as_object().if_contains(key);
    if (!member || !member->is_string()) return {};
    return std::string(member->as_string());
}

}  // namespace integ
