// Identity parts that need no service: application credential bodies, the
// choice of endpoints from a catalog, the retry waits and the token cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/log_capture.h"
#include "openstack_api/login_body.h"
#include "openstack_api/retry_policy.h"
#include "openstack_api/service_catalog.h"
#include "openstack_api/token_cache.h"
#include "support/scratch_dir.h"

namespace json = boost::json;
using namespace kestrel::openstack;
using namespace std::chrono_literals;

namespace {

// The user logs in by credential id and the admin by credential name. The user secret holds a
// quote and a backslash so JSON escaping is exercised.
conf credential_settings() {
    conf s;
    s.username = "demo";
    s.admin_name = "admin";
    s.domain = "Default";
    s.application_credential_id = "c1";
    s.application_credential_secret = R"(se"cr\et)";
    s.admin_application_credential_name = "kestrel-admin";
    s.admin_application_credential_secret = "admin-cred-secret";
    return s;
}

TEST(CredentialLogin, BodyNamesTheCredentialAndNoScope) {
    const conf s = credential_settings();
    // The second argument of make_login_body selects the admin account.
    const auto user = json::parse(make_login_body(s, false));
    EXPECT_EQ(user.at_pointer("/auth/identity/methods"), json::parse(R"(["application_credential"])"));
    EXPECT_EQ(user.at_pointer("/auth/identity/application_credential"),
              json::parse(R"({"id": "c1", "secret": "se\"cr\\et"})"));
    EXPECT_EQ(user.at("auth").as_object().count("scope"), 0U) << "the identity service refuses a scope";

    // A credential named rather than identified also carries its user name and domain, taken from
    // admin_name and domain.
    const auto admin = json::parse(make_login_body(s, true));
    EXPECT_EQ(admin.at_pointer("/auth/identity/application_credential"),
              json::parse(R"({"name": "kestrel-admin", "secret": "admin-cred-secret",
                              "user": {"name": "admin", "domain": {"name": "Default"}}})"));

    // The password form stays as it was for the account without a credential.
    conf mixed = s;
    // Without a credential name, the admin falls back to the password method, using admin_password
    // and admin_project_name.
    mixed.admin_application_credential_name.clear();
    mixed.admin_password = "pw";
    mixed.admin_project_name = "admin";
    EXPECT_EQ(json::parse(make_login_body(mixed, true)).at_pointer("/auth/identity/methods"),
              json::parse(R"(["password"])"));

    for (bool is_admin : {false, true}) {
        const std::string shown = make_login_body_for_log(s, is_admin);
        EXPECT_EQ(shown.find("cr\\\\et"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("admin-cred-secret"), std::string::npos) << shown;
        EXPECT_NE(shown.find(R"("secret": "XXX")"), std::string::npos) << shown;
    }
}

// Two regions, three interfaces, block storage under both names, the old
// "region" member only and a trailing slash.
constexpr const char* catalog_answer = R"({"token": {"catalog": [
  {"type": "compute", "endpoints": [
    {"interface": "public", "region_id": "RegionOne", "url": "https://one/compute/v2.1"},
    {"interface": "internal", "region_id": "RegionOne", "url": "http://one-int/compute/v2.1"},
    {"interface": "public", "region_id": "RegionTwo", "url": "https://two/compute/v2.1/"}]},
  {"type": "volumev3", "endpoints": [
    {"interface": "public", "region_id": "RegionOne", "url": "https://one/volume/v3/p1"},
    {"interface": "public", "region_id": "RegionTwo", "url": "https://two/volume/v3/p1"}]},
  {"type": "block-storage", "endpoints": [
    {"interface": "public", "region_id": "RegionOne", "url": "https://one/block/v3/p1"}]},
  {"type": "image", "endpoints": [{"interface": "admin", "region": "RegionTwo", "url": "https://two/image"}]},
  {"type": 7, "endpoints": []}, {"type": "dns"}]}})";

TEST(ServiceCatalog, EndpointByTypeAliasInterfaceAndRegion) {
    // read_catalog takes the token's catalog. The entries with a non-string type and without
    // endpoints add nothing: the copy's last entry below is still the image one.
    const ServiceCatalog catalog = read_catalog(json::parse(catalog_answer));
    struct Case {
        Service service;
        std::string interface, region, url;
    };
    // Rules the cases trace. With no region, the first matching entry wins. "publicURL" counts as
    // public. The trailing slash of the RegionTwo compute URL is removed. For block storage,
    // "block-storage" is tried before "volumev3", so RegionOne gets /block while RegionTwo, which
    // has only volumev3, gets /volume. The image entry has only the old "region" member.
    const std::vector<Case> cases{
        {Service::compute, "public", "", "https://one/compute/v2.1"},  // no region: the first listed
        {Service::compute, "public", "RegionTwo", "https://two/compute/v2.1"},
        {Service::compute, "internal", "RegionOne", "http://one-int/compute/v2.1"},
        {Service::compute, "publicURL", "RegionOne", "https://one/compute/v2.1"},
        {Service::block_storage, "public", "RegionOne", "https://one/block/v3/p1"},  // the official name first
        {Service::block_storage, "public", "RegionTwo", "https://two/volume/v3/p1"},  // then the alias
        {Service::image, "admin", "RegionTwo", "https://two/image"},
        {Service::compute, "admin", "", ""},
        {Service::block_storage, "internal", "RegionOne", ""},
        {Service::image, "public", "RegionThree", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(service_type_names(c.service).front() + " " + c.interface + " " + c.region);
        std::string error;
        EXPECT_EQ(find_endpoint(catalog, c.service, c.interface, c.region, error), c.url);
        // error is set exactly when no URL is found.
        EXPECT_EQ(error.empty(), !c.url.empty()) << error;
    }
    std::string error;
    (void)find_endpoint(catalog, Service::block_storage, "internal", "RegionOne", error);
    // When a service has an alias, the message lists both type names.
    EXPECT_EQ(error, "the catalog has no endpoint of service type block-storage or volumev3 with interface "
                     "internal in region RegionOne");
    (void)find_endpoint(catalog, Service::compute, "admin", "", error);
    // An empty region is reported as "in any region".
    EXPECT_EQ(error, "the catalog has no endpoint of service type compute with interface admin in any region");

    // An unscoped token has none; the cache form keeps every entry.
    EXPECT_TRUE(read_catalog(json::parse(R"({"token": {"methods": ["password"]}})")).empty());
    // catalog_to_json and catalog_from_json round-trip every entry, including the one read from
    // "region".
    const ServiceCatalog copy = catalog_from_json(catalog_to_json(catalog));
    ASSERT_EQ(copy.size(), catalog.size());
    EXPECT_EQ(copy.back().region, "RegionTwo");
    EXPECT_EQ(copy.back().url, "https://two/image");
}

TEST(RetryPolicy, WhichAnswersAndHowLongToWait) {
    struct Answer {
        long status;
        std::string method, url, body;
        bool retried;
    };
    // 503 and 429 are retried for any method, even a POST. A 409 is retried only for a POST to an
    // action whose body mentions a task_state; a lock conflict or a DELETE is not. 500 and 401 are
    // never retried.
    const std::vector<Answer> answers{
        {503, "POST", "/servers", "", true},  // the service took nothing
        {429, "GET", "/servers/detail", "", true},
        {409, "POST", "/servers/s1/action", R"({"conflictingRequest": {"message": "Cannot 'os-stop' instance s1 )"
                                            R"(while it is in task_state powering-off"}})", true},
        {409, "POST", "/servers/s1/action", R"({"conflictingRequest": {"message": "locked"}})", false},
        {409, "DELETE", "/servers/s1", "task_state", false},
        {500, "GET", "/servers", "", false},
        {401, "GET", "/servers", "", false},
    };
    for (const auto& a : answers) {
        EXPECT_EQ(is_retryable_answer(a.status, a.method, a.url, a.body), a.retried) << a.status << " " << a.url;
    }

    const RetryPolicy policy;
    // Each pair is an attempt number and a Retry-After value. Without a header the wait is 1000 ms
    // doubled per attempt and capped at 30000: attempt 3 gives 4000, attempt 6 gives 32000, capped
    // to 30000. The header " 3\r\n" is trimmed to 3000 ms, and "0" gives 0. A date or a negative
    // number falls back to the attempt's step: 2000 ms and 1000 ms.
    const std::vector<std::pair<int, std::string>> inputs{{1, ""}, {2, ""}, {3, ""}, {6, ""}, {9, ""},
                                                          {1, " 3\r\n"}, {4, "0"}, {1, "120"},
                                                          {2, "Wed, 21 Oct 2026 07:28:00 GMT"}, {1, "-5"}};
    const std::vector<std::chrono::milliseconds> waits{1000ms, 2000ms, 4000ms, 30000ms, 30000ms,
                                                       3000ms, 0ms,    30000ms, 2000ms, 1000ms};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(retry_wait(policy, inputs[i].first, inputs[i].second), waits[i])
            << inputs[i].first << " '" << inputs[i].second << "'";
    }
}

TEST(TokenCache, KeepsATokenPerLoginPrivatelyUntilTheMargin) {
    kestrel_test::LogCapture log;
    kestrel_test::ScratchDir scratch("ks_token_cache_");
    conf s;
    s.identity_url = "https://keystone/v3";
    s.project_id = "p1";
    s.username = "demo";
    s.password = "demo-secret";
    s.domain = "Default";
    s.token_cache_dir = (scratch.path() / "token-cache").string();

    const TokenCache user(s, false);
    CachedToken found;
    // Arguments are the current time and the renewal margin. An empty cache finds nothing.
    EXPECT_FALSE(user.load(1000, 120, found));
    user.store({"tok-1", 2000, {{"compute", "public", "RegionOne", "https://one/compute"}}});

    ASSERT_TRUE(user.load(1000, 120, found));
    EXPECT_EQ(found.token, "tok-1");
    EXPECT_EQ(found.expires, 2000);
    ASSERT_EQ(found.catalog.size(), 1U);
    EXPECT_EQ(found.catalog[0].url, "https://one/compute");
    // 1880 + 120 reaches the expiry of 2000, so the token counts as too old to use.
    EXPECT_FALSE(user.load(1880, 120, found)) << "within the renewal margin";

    // Another account, project or password has a token of its own.
    EXPECT_FALSE(TokenCache(s, true).load(1000, 120, found));
    for (std::string conf::*field : {&conf::project_id, &conf::username, &conf::password, &conf::identity_url}) {
        conf other = s;
        other.*field += "x";
        EXPECT_FALSE(TokenCache(other, false).load(1000, 120, found));
    }

    // Only private files of this user; no file holds the password.
    std::vector<std::filesystem::path> files;
    // Only the user's store wrote a file; the other logins were only looked up.
    for (const auto& entry : std::filesystem::directory_iterator(s.token_cache_dir)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1U);
    struct stat info {};
    ASSERT_EQ(::stat(s.token_cache_dir.c_str(), &info), 0);
    // The directory has no group or other permission bits, and the file is exactly 0600.
    EXPECT_EQ(info.st_mode & 077, 0U);
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    std::ifstream in(files[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("demo-secret"), std::string::npos);
    ::chmod(files[0].c_str(), 0644);
    EXPECT_FALSE(user.load(1000, 120, found)) << "a file others can read is not trusted";
    EXPECT_TRUE(log.contains("is not a private file of this user: not used")) << log.dump();
    ::chmod(files[0].c_str(), 0600);

    user.drop();
    EXPECT_FALSE(user.load(1000, 120, found));
    // Without a cache directory the cache is disabled.
    EXPECT_FALSE(TokenCache(conf{}, false).enabled());
}

// File names are a keyed digest of the login: the key is a private file
// beside the directory, made by the first store and kept; under another key
// the same login names another file. A key, or a cache directory, that
// another user owns or can write to is refused with an Error.
TEST(TokenCache, NamesFilesByAPrivateKeyAndRefusesUnsafePaths) {
    kestrel_test::LogCapture log;
    kestrel_test::ScratchDir scratch("ks_token_key_");
    conf s;
    s.identity_url = "https://keystone/v3";
    s.username = "demo";
    s.password = "demo-secret";
    s.token_cache_dir = (scratch.path() / "token-cache").string();
    // The key lives beside the directory, at its path plus ".key".
    const std::string key_path = s.token_cache_dir + ".key";
    const auto read_key = [&] {
        std::ifstream in(key_path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The old key is removed first, so the new bytes start a fresh file, which is then set to
    // 0600.
    const auto write_key = [&](const std::string& bytes) {
        std::filesystem::remove(key_path);
        std::ofstream(key_path, std::ios::binary) << bytes;
        ::chmod(key_path.c_str(), 0600);
    };

    const TokenCache user(s, false);
    user.store({"tok-1", 2000, {}});
    const std::string key = read_key();
    EXPECT_EQ(key.size(), 32U);
    struct stat info {};
    ASSERT_EQ(::stat(key_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // A later store for another login reuses the existing key.
    TokenCache(s, true).store({"tok-admin", 2000, {}});
    EXPECT_EQ(read_key(), key) << "the key is made once";

    CachedToken found;
    // Under a different key the same login names a different file, so the lookup misses. Restoring
    // the key finds tok-1 again.
    write_key(std::string(32, 'k'));
    EXPECT_FALSE(user.load(1000, 120, found)) << "another key names another file";
    write_key(key);
    ASSERT_TRUE(user.load(1000, 120, found));
    EXPECT_EQ(found.token, "tok-1");
    EXPECT_EQ(log.count("Error: "), 0) << log.dump();

    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
        uid_t owner;
        const char* message;
    };
    const uid_t me = ::geteuid();
    for (const Case& c : {Case{"key readable by others", key_path, 0644, me, "is readable by other users"},
                          Case{"key of another user", key_path, 0600, 65534, "not by this user"},
                          Case{"directory writable by others", s.token_cache_dir, 0777, me, "is writable by other users"},
                          Case{"directory of another user", s.token_cache_dir, 0700, 65534, "not by this user"}}) {
        SCOPED_TRACE(c.what);
        // Giving a file to uid 65534 needs root, so those cases run only as root.
        if (c.owner != me && me != 0) continue;  // only root can give a file away
        log.clear();
        struct stat before {};
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        // A gid of -1 leaves the group unchanged.
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        // Both load and store refuse the unsafe path, and each logs an Error.
        EXPECT_FALSE(user.load(1000, 120, found));
        user.store({"tok-2", 2000, {}});
        EXPECT_TRUE(log.contains(c.message)) << log.dump();
        EXPECT_GE(log.count("Error: "), 1) << log.dump();
        ASSERT_EQ(::chown(c.path.c_str(), me, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
        // After the path is restored, tok-1 is found, so the refused store of tok-2 wrote nothing.
        ASSERT_TRUE(user.load(1000, 120, found));
        EXPECT_EQ(found.token, "tok-1") << "stored although refused";
    }
}

}  // namespace
