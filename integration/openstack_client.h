#pragma once
// A small REST client for the integration stage's own calls to the local
// OpenStack services (Keystone, Nova, Cinder, Glance on loopback): it builds the
// cloud the module is tested against and reads back what the module left.
// The module under test never uses it.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace integ {

/// Endpoints and credentials of the services, from the environment that
/// integration/run.sh exports (env.sh of start-keystone.sh and start-nova-cinder.sh).
struct Cloud {
    std::string auth_url;     ///< OS_AUTH_URL, e.g. http://127.0.0.1:5000/v3
    std::string nova_url;     ///< NOVA_URL, e.g. http://127.0.0.1:8774/v2.1
    std::string cinder_root;  ///< CINDER_URL without project, e.g. http://127.0.0.1:8776/v3
    std::string glance_url;   ///< GLANCE_URL, the image service's root, e.g. http://127.0.0.1:9292
    /// NOVA_INSTANCES_PATH: the root disk of a server booted from an image is
    /// the file <instances_path>/<server id>/disk (the stage's compute driver).
    std::string instances_path;
    std::string domain;
    std::string admin_user, admin_password, admin_project, admin_project_name;
    std::string demo_user, demo_password, demo_project;

    /// Throws std::runtime_error naming the first variable that is missing.
    static Cloud from_environment();
    [[nodiscard]] std::string cinder_url(const std::string& project) const { return cinder_root + "/" + project; }
};

/// One HTTP answer.
struct Reply {
    long status = 0;
    std::string body;
    boost::json::value json;    ///< parsed body; null when empty or not JSON
    std::string subject_token;  ///< X-Subject-Token header, if any
};

/// Performs one request; throws std::runtime_error when the transfer fails.
Reply http(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
           const std::string& body = "");

/// A project-scoped token of one user, and requests made with it.
class Session {
public:
    Session(const Cloud& cloud, const std::string& user, const std::string& password, const std::string& project);

    /// The request with the token; compute requests carry the microversion
    /// `compute` (2.37: the first that lets a server have no network),
    /// block-storage requests `volume`. A body is sent as `content_type`.
    Reply call(const std::string& method, const std::string& url, const std::string& body = "",
               const std::string& content_type = "application/json") const;
    /// As call(), but throws with the answer when the status is not one of `expected`.
    boost::json::value must(const std::string& method, const std::string& url, const std::string& body,
                            std::initializer_list<long> expected) const;

    [[nodiscard]] const Cloud& cloud() const { return cloud_; }
    [[nodiscard]] const std::string& project() const { return project_; }
    [[nodiscard]] std::string nova(const std::string& path) const { return cloud_.nova_url + path; }
    [[nodiscard]] std::string cinder(const std::string& path) const {
        return cloud_.cinder_url(project_) + path;
    }
    [[nodiscard]] std::string glance(const std::string& path) const { return cloud_.glance_url + path; }

    std::string compute_microversion = "2.37";
    std::string volume_microversion = "3.27";

private:
    Cloud cloud_;
    std::string project_;
    std::string token_;
};

/// Polls `done` every 250 ms until it is true or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit);

/// String member `key` of a JSON object, empty when missing or not a string.
std::string text(const boost::json::value& object, const char* key);

}  // namespace integ
