#pragma once
// The fake OpenStack cloud (standins/fake_cloud) as a child process of a test:
// started on free loopback ports, controlled through its /_fake API, stopped
// when the object goes away. Other suites add fake_cloud_fixture.cpp to their
// sources to use it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "openstack_api/conf.h"

namespace kestrel_test {

class FakeCloud {
public:
    /// Starts the cloud (with an HTTPS port and a throw-away CA when
    /// `with_https`); throws std::runtime_error when it does not come up.
    /// `cert_names` (subjectAltName entries) replaces the names of the
    /// server certificate, 127.0.0.1 and localhost.
    explicit FakeCloud(bool with_https = false, const std::string& cert_names = "");
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    /// "http://127.0.0.1:<port>" and "https://127.0.0.1:<port>".
    [[nodiscard]] std::string http_base() const;
    [[nodiscard]] std::string https_base() const;
    /// CA that signed the HTTPS certificate (empty without HTTPS).
    [[nodiscard]] std::string ca_file() const;
    /// Directory of the cloud's files (port file, CA, its stderr log).
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

    /// A control or API call without token; the parsed JSON answer (null
    /// when the body is empty or no JSON). Throws when the transfer fails or
    /// the status is not 2xx.
    boost::json::value control(const std::string& method, const std::string& path, const std::string& body = "");

    /// Default seed, no faults, default config, empty request log.
    void reset();
    /// Merges settings into the cloud's config (POST /_fake/config).
    void config(const std::string& json);
    /// Adds a fault (POST /_fake/fault).
    void fault(const std::string& json);
    /// The logged API requests, oldest first.
    [[nodiscard]] boost::json::array requests();
    /// Id of a seeded project ("demo", "admin").
    [[nodiscard]] std::string project_id(const std::string& name);

    /// Settings of the demo user and the admin of the seed, endpoints on
    /// HTTP or HTTPS (then `ca_info` names the test CA).
    [[nodiscard]] conf make_conf(bool https = false);

private:
    void stop() noexcept;

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int http_port_ = 0;
    int https_port_ = 0;
};

/// What must never reach the log of a client on `settings`: the passwords
/// and application credential secrets, as written and JSON-escaped, and the start of every token the fake cloud
/// issues.
[[nodiscard]] std::vector<std::string> secrets_of(const conf& settings);

}  // namespace kestrel_test
