// Version discovery at a service's root document.
#include <exception>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/json_helpers.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

// Walks the version entries in order; the first current/stable one wins.
bool find_in_entries(const boost::json::array& entries, std::string& version) {
    // Stops at the first entry that parse_version_item accepts. Entries that are not objects are
    // skipped, and an array with no accepted entry yields false.
    for (const auto& entry : entries) {
        if (const auto* item = entry.if_object(); item && parse_version_item(*item, version)) return true;
    }
    return false;
}

}  // namespace

// Reads the version text, falling back to "id" when "version" is missing or empty. It copies that
// text into version only when "status" is "CURRENT" or "stable". The result is true whenever
// version ends up non-empty, so version should come in empty: a value it already held would make a
// rejected entry look accepted.
bool parse_version_item(const boost::json::object& item, std::string& version) {
    std::string version_text;
    std::string id_text;
    std::string status_text;
    for (const auto& member : item) {
        if (member.key() == "version") version_text = json_text_unquoted(member.value());
        else if (member.key() == "id") id_text = json_text_unquoted(member.value());
        else if (member.key() == "status") status_text = json_text_unquoted(member.value());
    }
    // Example: {"id": "v3.14", "status": "stable"} has no "version", so version becomes "v3.14".
    if (version_text.empty()) version_text = id_text;
    if (status_text == "CURRENT" || status_text == "stable") version = version_text;
    return !version.empty();
}

// Returns 0 with version set, and root set when given. Returns 2 after logging for every failure
// and every caught exception.
int curlAPI_base::get_api_version(const std::string& url, std::string& version, std::string* root) noexcept {
    try {
        KS_LOG(KsLogLvl::Debug) << "Processing URL: " << kestrel::as_quoted_single(url);
        std::string work = url;
        // The trailing slash gives the rfind and find below a separator after the last segment.
        if (work.empty() || work.back() != '/') work.push_back('/');

        // Without a port the root ends before the version path; with one it
        // is scheme, host and port.
        std::string service_root;
        const auto colon = work.rfind(':');
        if (colon == std::string::npos || colon <= 8) {
            auto pos = work.rfind("/v");
            if (pos == std::string::npos) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to remove version from URL. URL " << work;
                return 2;
            }
            if (work.size() - pos == 10 && pos > 0) {
                if (const auto earlier = work.rfind("/v", pos - 1); earlier != std::string::npos) pos = earlier;
            }
            service_root = work.substr(0, pos);
        } else {
            const auto slash = work.find('/', colon);
            if (slash == std::string::npos) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to remove port from URL. URL " << work;
                return 2;
            }
            service_root = work.substr(0, slash);
        }
        KS_LOG(KsLogLvl::Debug) << "URL to work with: " << service_root;
        // root is filled before the request, so a caller sees it even when the version lookup then
        // fails.
        if (root != nullptr) *root = service_root;

        std::string body;
        // The version document is asked of the service root, not of the versioned URL the caller
        // gave.
        if (process_curl_api_request(service_root, GET, body, std::string(), false, false) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": Error processing api request. ";
            return 2;
        }
        boost::json::value document;
        if (parse_result_string(body, document) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": Error parsing result. Result:" << body;
            return 2;
        }
        const auto& object = document.get_object();
        if (object.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": json object value is empty. Expected " << url << " versions info";
            return 2;
        }
        // A single "version" object is checked before "versions"; when both are present only
        // "version" is read.
        if (const auto* single = object.if_contains("version")) {
            if (!single->is_object()) {
                KS_LOG_FN(KsLogLvl::Error) << ": Unsupported type of 'version' object:" << single->kind();
                return 2;
            }
            if (parse_version_item(single->get_object(), version)) return 0;
            KS_LOG_FN(KsLogLvl::Error) << ": Unable to parse 'version' object";
            return 2;
        }
        if (const auto* versions = object.if_contains("versions")) {
            // "versions" may be a bare array or an object that wraps the array under "values";
            // both go through find_in_entries.
            if (const auto* list = versions->if_array()) return find_in_entries(*list, version) ? 0 : 2;
            if (const auto* wrapper = versions->if_object()) {
                const auto* values = wrapper->if_contains("values");
                if (values == nullptr) {
                    KS_LOG_FN(KsLogLvl::Error) << ":  'versions' object doesn't contain 'values' object";
                    return 2;
                }
                if (!values->is_array()) {
                    KS_LOG_FN(KsLogLvl::Error) << ": Unsupported type of 'versions' 'value' object:"
                                               << values->kind();
                    return 2;
                }
                return find_in_entries(values->get_array(), version) ? 0 : 2;
            }
            KS_LOG_FN(KsLogLvl::Error) << ": Unsupported type of 'versions' object:" << versions->kind();
            return 2;
        }
        KS_LOG_FN(KsLogLvl::Error) << ": Response doesn't contain 'version ' or 'versions' objects";
        return 2;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 2;
}

}  // namespace kestrel::openstack
