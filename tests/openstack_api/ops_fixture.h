#pragma once
// Shared set-up of the suites that run the client's service operations
// against the fake cloud: one cloud per suite, reset before every test, a
// client on the demo user's settings, captured log and polls without sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/curl_api.h"
#include "openstack_api/fake_cloud_fixture.h"
#include "openstack_api/log_capture.h"
#include "utils/poll_wait.h"

namespace kestrel_test {

/// One answer of the service and what the operation must make of it.
struct AnswerCase {
    const char* what;
    int status;        ///< HTTP status of the answer
    std::string body;  ///< its raw body
    int result;        ///< what the operation returns
    /// Text the log must hold; without one a row that succeeds logs no Error line.
    std::string message = {};
    std::size_t records = 0;  ///< records the operation gives, where a row checks them
};

class CloudOps : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cloud_ = std::make_unique<FakeCloud>(); }
    static void TearDownTestSuite() { cloud_.reset(); }

    void SetUp() override {
        cloud_->reset();
        settings_ = cloud_->make_conf();
        client_ = std::make_unique<curlAPI>(settings_);
        previous_sleeper_ = kestrel::PollWait::set_sleeper([this](std::chrono::milliseconds) { ++sleeps_; });
    }
    void TearDown() override {
        kestrel::PollWait::set_sleeper(previous_sleeper_);
        EXPECT_EQ(log_.first_leak(secrets_of(settings_)), "") << "a credential reached the log";
    }

    static FakeCloud& cloud() { return *cloud_; }
    curlAPI& api() { return *client_; }

    boost::json::value seed(const std::string& body) { return cloud_->control("POST", "/_fake/seed", body); }
    boost::json::value state() { return cloud_->control("GET", "/_fake/state"); }

    /// Answers the next `times` requests of `method` whose path matches the
    /// regex `path` with `status` and the raw `body` (-1 times: always).
    void serve(const std::string& method, const std::string& path, int status, const std::string& body,
               int times = 1) {
        boost::json::object fault{{"method", method}, {"path", path}, {"status", status},
                                  {"body", body},     {"times", times}};
        fault["headers"] = boost::json::object{{"Content-Type", "application/json"}};
        cloud_->fault(boost::json::serialize(fault));
    }
    /// Closes the connection of the next `times` matching requests without an
    /// answer; by default as often as the client sends a read again.
    void drop(const std::string& method, const std::string& path,
              int times = kestrel::openstack::default_retry_policy().attempts) {
        cloud_->fault(boost::json::serialize(
            boost::json::object{{"method", method}, {"path", path}, {"drop", true}, {"times", times}}));
    }

    /// A table of answers: for every row a fresh log, its answer served once to
    /// the next `method` request whose path matches the regex `path`, then
    /// `run(row)`, which calls the operation (and checks what the row adds)
    /// and returns its result: the row's result, with its message in the log.
    template <typename Run>
    void answer_cases(const std::string& method, const std::string& path, const std::vector<AnswerCase>& cases,
                      Run&& run) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            log_.clear();
            serve(method, path, c.status, c.body);
            EXPECT_EQ(run(c), c.result) << log_.dump();
            if (!c.message.empty()) {
                EXPECT_TRUE(log_.contains(c.message)) << log_.dump();
            } else if (c.result == 0) {
                EXPECT_EQ(log_.count("Error:"), 0) << log_.dump();
            }
        }
    }

    /// Logged API requests of `method` whose path ends with `suffix`.
    std::vector<boost::json::object> requests_to(const std::string& method, const std::string& suffix) {
        std::vector<boost::json::object> found;
        for (const auto& r : cloud_->requests()) {
            const auto& request = r.as_object();
            if (request.at("method").as_string() == method &&
                std::string(request.at("path").as_string()).ends_with(suffix)) {
                found.push_back(request);
            }
        }
        return found;
    }
    /// Body of the last such request ("" when there is none).
    std::string last_body(const std::string& method, const std::string& suffix) {
        const auto found = requests_to(method, suffix);
        return found.empty() ? std::string() : std::string(found.back().at("body").as_string());
    }

    /// A seeded object of the state by a member's value ("" when none).
    std::string id_where(const std::string& kind, const std::string& member, const std::string& value) {
        const boost::json::value current = state();
        for (const auto& item : current.at(kind).as_array()) {
            const auto& object = item.as_object();
            const auto* found = object.if_contains(member);
            if (found != nullptr && found->is_string() && found->get_string() == value) {
                return std::string(object.at("id").as_string());
            }
        }
        return {};
    }
    /// Status of a volume in the state, "" when it is gone.
    std::string volume_state(const std::string& id) {
        const boost::json::value current = state();
        for (const auto& item : current.at("volumes").as_array()) {
            if (item.at("id").as_string() == id) return std::string(item.at("status").as_string());
        }
        return {};
    }

    static inline std::unique_ptr<FakeCloud> cloud_;
    conf settings_;
    LogCapture log_;
    std::unique_ptr<curlAPI> client_;
    int sleeps_ = 0;

private:
    kestrel::PollWait::Sleeper previous_sleeper_;
};

}  // namespace kestrel_test
