/*
 * Implements the JSON helpers: parsing an answer that must be an object, turning values into JSON
 * text or string literals, and searching server lists by exact name or id.
 */
#include "openstack_api/json_helpers.h"

#include <exception>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include "logging/ks_log.h"

namespace kestrel::openstack {

int parse_result_string(const std::string& text, boost::json::value& value) {
    boost::json::value parsed;
    try {
        // Parsing into a local first leaves value untouched when parse throws.
        parsed = boost::json::parse(text);
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json parsing failed: " << e.what();
        return 12;
    }
    value = std::move(parsed);
    // A valid non-object, such as the text [1], is still moved into value, yet the result is 12.
    if (!value.is_object()) {
        KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object";
        return 12;
    }
    return 0;
}

std::string json_text(const boost::json::value& value) { return boost::json::serialize(value); }

std::string json_text_unquoted(const boost::json::value& value) {
    std::string text = boost::json::serialize(value);
    // Every double quote is removed, escaped ones inside strings included: the string a"b
    // serializes to "a\"b" and comes out as a\b.
    std::erase(text, '"');
    return text;
}

std::string json_string_literal(std::string_view text) {
    return boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

std::string add_string_in_quotes(const std::string& text) {
    // The text "null" maps to JSON null, not to the string "null".
    if (text.empty() || text == "null") return "null";
    return json_string_literal(text);
}

bool server_name_exists(const std::vector<openstack_vm_info>& servers, const std::string& name) {
    return std::any_of(servers.begin(), servers.end(), [&](const auto& s) { return s.name == name; });
}

bool server_id_exists(const std::vector<openstack_vm_info>& servers, const std::string& id) {
    return std::any_of(servers.begin(), servers.end(), [&](const auto& s) { return s.id == id; });
}

}  // namespace kestrel::openstack
