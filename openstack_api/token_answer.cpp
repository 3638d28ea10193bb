// Reading of the identity service's token answer.
#include "openstack_api/token_answer.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/json_helpers.h"
#include "utils/quoting.h"
#include "utils/time_stamps.h"

namespace kestrel::openstack {

// Called once per header line. A status line clears any token from an earlier response, so after a
// redirect only a token from the final response remains. Lines without a colon, or with any other
// name, leave the token unchanged.
void read_token_header_line(std::string_view line, std::string& subject_token) {
    if (line.starts_with("HTTP/")) {
        subject_token.clear();
        return;
    }
    const auto colon = line.find(':');
    // The name is compared without regard to case, so "x-subject-token: abc" also matches.
    if (colon != std::string_view::npos && boost::algorithm::iequals(line.substr(0, colon), "X-Subject-Token")) {
        std::string value(line.substr(colon + 1));
        boost::algorithm::trim(value);  // blanks and the CR LF of the line
        subject_token = std::move(value);
    }
}

int read_token_expiry(const std::string& answer, const std::string& signature, std::string& expires_at,
                      std::time_t& expires) {
    // The JSON is located by searching for literal text, so the body must begin exactly {"token":
    // with no blank after the brace or colon.
    const auto json_start = answer.find("{\"token\":");
    if (json_start == std::string::npos) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to find start of json data in server response";
        return 2;
    }
    boost::json::value document;
    if (parse_result_string(answer.substr(json_start), document) != 0) return 2;
    const auto& object = document.get_object();
    if (object.empty()) {
        KS_LOG(KsLogLvl::Error) << signature << ": main json object is empty. Expected auth token info";
        return 2;
    }
    const auto* token_value = object.if_contains("token");
    if (token_value == nullptr) {
        KS_LOG(KsLogLvl::Error) << signature << ": main object doesn't contain token object";
        return 2;
    }
    if (!token_value->is_object()) {
        KS_LOG(KsLogLvl::Error) << signature << ": token is not an object";
        return 2;
    }
    const auto* expires_value = token_value->get_object().if_contains("expires_at");
    if (expires_value == nullptr) {
        KS_LOG(KsLogLvl::Error) << signature << ": token object doesn't contain expires_at field";
        return 2;
    }
    if (!expires_value->is_string()) {
        KS_LOG(KsLogLvl::Error) << signature << ": expires_at is not a string";
        return 2;
    }
    expires_at = std::string(expires_value->get_string());
    // expires is written only when the date parses. On failure expires_at has already been set,
    // but expires keeps its old value.
    long seconds = 0;
    if (!kestrel_common::get_epoch_time(expires_at, seconds)) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to parse datetime: " << kestrel::as_quoted_single(expires_at);
        return 2;
    }
    expires = seconds;
    return 0;
}

}  // namespace kestrel::openstack
