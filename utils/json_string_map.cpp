/*
 * Parses JSON text into a flat map from member name to text. A string value keeps only its
 * content, and any other value becomes its serialised JSON, so 5 maps to "5". Any failure returns
 * an empty map and logs an Error: a parse error, a top-level value that is not an object, or a
 * thrown exception.
 */
#include "utils/json_string_map.h"

#include <boost/json.hpp>
#include <new>

#include "logging/ks_log.h"

namespace kestrel_common {

namespace {

// A JSON string serialises with its quotes; the map holds its content.
std::string strip_quotes(std::string text) {
    // Only the outer quotes are removed. Escapes that serialisation adds stay in the text, so the
    // string a"b is stored as a\"b.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

std::map<std::string, std::string> parse_json_string_map(const std::string& text) {
    std::map<std::string, std::string> result;
    try {
        boost::system::error_code ec;
        const boost::json::value value = boost::json::parse(text, ec);
        if (ec) {
            KS_LOG_FN(KsLogLvl::Error) << ": boost::json: " << ec.message();
            // An empty map comes back here rather than any partial result.
            return {};
        }
        if (!value.is_object()) {
            KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object";
            return {};
        }
        for (const auto& member : value.get_object()) {
            result[strip_quotes(std::string(member.key()))] = strip_quotes(boost::json::serialize(member.value()));
        }
    } catch (const std::bad_alloc& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json parsing failed: " << e.what();
        return {};
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::json: " << e.what();
        return {};
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
        return {};
    }
    return result;
}

}  // namespace kestrel_common
