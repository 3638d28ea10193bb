#pragma once
// One request to a service and the judgement of its answer, written once for
// every operation: send, check the status, parse, unwrap the named member,
// report the service's error object, and the two catch tails. An operation
// describes its request and reads its record; pagination.h does the same for
// paged lists. Private to the library.
//
// Every message starts with the operation's `signature`, so the log reads as
// if the operation had written it itself.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "openstack_api/curl_api_base.h"

namespace kestrel::openstack {

/// One request and how its status is judged.
struct Exchange {
    const char* signature = "";  ///< names the operation in every message
    std::string url{};
    RequestType method = GET;
    std::string body{};
    bool admin = false;
    /// Header lines of this request beyond the usual ones (a microversion).
    std::vector<std::string> headers{};
    /// The status of success; 0: any (the reader judges).
    std::int64_t expected = 200;
    /// Text between the signature and the status when another one comes:
    /// "<signature><refused><status>, API response: <body>".
    std::string refused = ": got http code: ";
    /// A refusal also logs the body that was sent.
    bool show_body = false;
    /// Logged after the signature when the request cannot be sent.
    std::string unsent{};
    /// Run for a 404 when set, before the status check; its result ends the exchange.
    std::function<int()> on_not_found{};
    /// Told of the status of every answer that came, before it is judged.
    std::function<void(std::int64_t status)> on_answer{};
    /// A create of an object of this kind carrying the watch's mark: an
    /// object the service made although it answered busy is taken instead
    /// of sending the create again (curlAPI_base::marked_create); its id
    /// goes to `adopted`, and the exchange ends with 0.
    std::optional<ObjectKind> creates{};
    std::function<void(const std::string& id)> adopted{};

    // Failure codes: they differ between operations and are their contracts.
    int unsent_failure = 2;   ///< the request was not sent
    int refused_failure = 2;  ///< the status was not the expected one
    int answer_failure = 6;   ///< the answer is not what was asked for
    int thrown_failure = 6;   ///< an exception (a member of another kind, a failed transfer)
};

/// Reads the body of an answer whose status was accepted; 0 or a failure code.
using AnswerReader = std::function<int(const std::string& response)>;
/// Reads a JSON object (a whole answer or a member); 0 or a failure code.
using ObjectReader = std::function<int(const boost::json::object& object)>;

/// Sends the request, checks its status and hands the body to `read`. Every
/// exception ends as `thrown_failure` after ": json: " or ": exception:".
[[nodiscard]] int exchange(curlAPI_base& client, const Exchange& request, const AnswerReader& read) noexcept;

/// An answer that should have no body: `on_empty` then; a body is the
/// service's error object, reported, and `failure`.
[[nodiscard]] AnswerReader no_body(curlAPI_base& client, const char* signature, int failure,
                                   std::function<int()> on_empty);

/// An answer that is a JSON object handed to `read`; `failure` when it is no
/// JSON object.
[[nodiscard]] AnswerReader document(int failure, ObjectReader read);

/// How the member that holds the record is unwrapped.
struct Member {
    const char* name;        ///< "volume", "server", ...
    const char* empty_top;   ///< logged when the answer is an empty object
    const char* not_object;  ///< logged when the member is no object
    const char* empty;       ///< logged when the member is an empty object
    /// Other members: skipped when null; else the service's error object,
    /// reported, or this text when it is none, and `failure`.
    const char* not_named = nullptr;
};

/// An answer whose member `member.name` is a non-empty object handed to
/// `read`; `failure` for every other fault.
[[nodiscard]] AnswerReader member(curlAPI_base& client, const char* signature, int failure, const Member& member,
                                  ObjectReader read);

/// The "id" of the created object `member.name` into `id`; a missing or
/// empty one is `no_id`, logged, and `failure` (`id` unchanged).
[[nodiscard]] AnswerReader created_id(curlAPI_base& client, const char* signature, int failure, const Member& member,
                                      const char* no_id, std::string& id);

/// GETs the object of `request` and copies its "status" member to `status`
/// (unchanged when it has none).
[[nodiscard]] int read_status(curlAPI_base& client, const Exchange& request, const Member& member,
                              std::string& status) noexcept;

/// A top-level member that is not the one asked for: the service's error
/// object ("returned code: ..., error message: ...") or, when it is none,
/// `not_named`. Always `failure`.
int report_error_member(curlAPI_base& client, const boost::json::value& value, const char* signature,
                        const char* not_named, int failure);

/// Reads the error object that is the first member of a non-empty answer
/// body and logs its code and message. True when there was one; `code` then
/// holds its code as JSON text.
bool read_error_body(curlAPI_base& client, const std::string& signature, const std::string& body, std::string& code);

/// The two catch tails of an operation: `run()`, or `failure` after
/// "<signature>: json: ..." or "<signature>: exception:...".
[[nodiscard]] int guarded(const char* signature, int failure, const std::function<int()>& run) noexcept;

}  // namespace kestrel::openstack
