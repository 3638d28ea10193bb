/*
 * Runs one service request and judges its answer through a chain of small readers. exchange puts
 * the request's extra headers and create mark on the shared client, sends, clears them again on
 * every exit, and checks the status before handing the body to an AnswerReader. document parses
 * the body, member unwraps one named member for an ObjectReader, and created_id and read_status
 * are built on member. guarded wraps each entry point so that any exception becomes the
 * operation's thrown_failure code.
 */
#include "openstack_api/exchange.h"

#include <exception>
#include <utility>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "logging/ks_log.h"
#include "openstack_api/json_helpers.h"
#include "utils/scope_exit.h"

namespace json = boost::json;

namespace kestrel::openstack {

// boost::system::system_error derives from std::exception, so it must be caught first to get the
// json tag; Boost.JSON throws it, for example, when as_string meets a value of another kind.
int guarded(const char* signature, int failure, const std::function<int()>& run) noexcept {
    try {
        return run();
    } catch (const boost::system::system_error& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return failure;
}

int exchange(curlAPI_base& client, const Exchange& request, const AnswerReader& read) noexcept {
    return guarded(request.signature, request.thrown_failure, [&] {
        std::string response;
        client.extra_headers = request.headers;
        // The mark is set only when the client has a watch and the request has an adopted handler;
        // otherwise it is emptied, so nothing can be adopted in place of a create.
        client.marked_create = client.watch != nullptr && request.adopted ? request.creates : std::nullopt;
        // Cleared before sending, so an id left by an earlier request cannot be taken as adopted
        // by this one.
        client.adopted_id.clear();
        // The headers and mark belong to this request only; the guard clears them on every return
        // and on an exception, so the next request on the same client starts without them.
        kestrel::ScopeExit forget([&client] {
            client.extra_headers.clear();
            client.marked_create.reset();
        });
        if (client.process_curl_api_request(request.url, request.method, response, request.body, request.admin,
                                            true) != 0) {
            // An empty unsent text logs nothing here.
            if (!request.unsent.empty()) KS_LOG(KsLogLvl::Error) << request.signature << request.unsent;
            return request.unsent_failure;
        }
        // A non-empty id means the service made the object although it answered busy; status and
        // body are then not judged, and std::exchange empties the client's field while it hands
        // the id over.
        if (!client.adopted_id.empty()) {
            request.adopted(std::exchange(client.adopted_id, {}));
            return 0;
        }
        // on_answer sees every status, 404s and refusals included, before any judgement.
        if (request.on_answer) request.on_answer(client.http_code);
        // A 404 is handled before the expected check, so an operation can treat a missing object
        // as its result even with expected 200.
        if (request.on_not_found && client.http_code == 404) return request.on_not_found();
        // expected 0 skips this check and leaves the judgement to the reader; with expected 202,
        // an answer of 200 is refused.
        if (request.expected != 0 && client.http_code != request.expected) {
            KS_LOG(KsLogLvl::Error) << request.signature << request.refused << client.http_code
                                    << ", API response: " << response;
            if (request.show_body) KS_LOG(KsLogLvl::Error) << request.signature << "POST request was:\n" << request.body;
            return request.refused_failure;
        }
        return read(response);
    });
}

// The reader holds the client by reference and the signature as a pointer, so both must outlive
// it.
AnswerReader no_body(curlAPI_base& client, const char* signature, int failure, std::function<int()> on_empty) {
    return [&client, signature, failure, on_empty = std::move(on_empty)](const std::string& response) {
        if (response.empty()) return on_empty();
        client.report_error_body(signature, response);
        return failure;
    };
}

AnswerReader document(int failure, ObjectReader read) {
    return [failure, read = std::move(read)](const std::string& response) {
        json::value parsed;
        if (parse_result_string(response, parsed) != 0) return failure;
        return read(parsed.get_object());
    };
}

AnswerReader member(curlAPI_base& client, const char* signature, int failure, const Member& member,
                    ObjectReader read) {
    return document(failure, [&client, signature, failure, member, read = std::move(read)](const json::object& top) {
        // An empty answer such as {} is a failure, not a success with nothing read.
        if (top.empty()) {
            KS_LOG(KsLogLvl::Error) << signature << member.empty_top;
            return failure;
        }
        for (const auto& item : top) {
            if (item.key() != member.name) {
                // With not_named null, a member such as "links" beside "volume" is skipped;
                // otherwise any foreign member ends with failure, whether it comes before or after
                // the named one.
                if (member.not_named == nullptr) continue;
                return report_error_member(client, item.value(), signature, member.not_named, failure);
            }
            const auto* object = item.value().if_object();
            if (object == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << member.not_object;
                return failure;
            }
            if (object->empty()) {
                KS_LOG(KsLogLvl::Error) << signature << member.empty;
                return failure;
            }
            // The reader's own non-zero code is returned unchanged, not replaced by failure.
            if (int rc = read(*object); rc != 0) return rc;
        }
        // When not_named is null and no member is named name, this also gives 0 without read ever
        // being called.
        return 0;
    });
}

AnswerReader created_id(curlAPI_base& client, const char* signature, int failure, const Member& member,
                        const char* no_id, std::string& id) {
    // The qualified name picks the function rather than the parameter also called member.
    return kestrel::openstack::member(client, signature, failure, member,
                                      [&id, signature, failure, no_id](const json::object& object) {
        const auto* value = object.if_contains("id");
        // An "id" that is present but no string throws in as_string, which the enclosing guard
        // turns into thrown_failure; a missing one becomes empty and is logged as no_id.
        std::string created = value != nullptr ? std::string(value->as_string()) : std::string();
        if (created.empty()) {
            KS_LOG(KsLogLvl::Error) << signature << no_id;
            return failure;
        }
        // id is written only on success, so a failed read leaves the caller's value as it was.
        id = std::move(created);
        return 0;
    });
}

int read_status(curlAPI_base& client, const Exchange& request, const Member& member, std::string& status) noexcept {
    // This outer guard also covers exceptions thrown while the reader is built, outside exchange's
    // own guard.
    return guarded(request.signature, request.thrown_failure, [&] {
        const auto read = [&status](const json::object& object) {
            // A missing "status" leaves the caller's string unchanged and still returns 0; a
            // non-string one throws in as_string.
            if (const auto* value = object.if_contains("status")) status = std::string(value->as_string());
            return 0;
        };
        // The body is judged with answer_failure, while the unsent and refused codes come from the
        // request itself.
        return exchange(client, request,
                        kestrel::openstack::member(client, request.signature, request.answer_failure, member, read));
    });
}

int report_error_member(curlAPI_base& client, const json::value& value, const char* signature,
                        const char* not_named, int failure) {
    std::string code;
    std::string message;
    // On 0, the code and message that get_error_info filled in are logged; otherwise only the
    // operation's not_named text is.
    if (client.get_error_info(value, code, message) == 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": returned code: " << code << ", error message: " << message;
    } else {
        KS_LOG(KsLogLvl::Error) << signature << not_named;
    }
    return failure;
}

bool read_error_body(curlAPI_base& client, const std::string& signature, const std::string& body, std::string& code) {
    json::value parsed;
    if (parse_result_string(body, parsed) != 0) return false;
    // Only the first member is taken as the error object: for {"badRequest": {...}} the value of
    // badRequest is read.
    const auto& object = parsed.get_object();
    if (object.empty()) {
        KS_LOG(KsLogLvl::Error) << signature << ": error message object is empty";
        return false;
    }
    std::string message;
    if (client.get_error_info(object.begin()->value(), code, message) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": got non empty reply from server";
        return false;
    }
    KS_LOG(KsLogLvl::Error) << signature << ": returned code: " << code << ", error message: " << message;
    return true;
}

}  // namespace kestrel::openstack
