#pragma once
// Helpers shared by the operations that read and write JSON bodies.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "records/openstack_runtime_records.h"

namespace kestrel::openstack {

/// Parses `text` (nesting depth at most 32). 0 when it is a JSON object,
/// 12 otherwise (logged). A syntax error leaves `value` unchanged.
[[nodiscard]] int parse_result_string(const std::string& text, boost::json::value& value);

/// The value as JSON text ("abc" keeps its quotes, 409 stays 409).
[[nodiscard]] std::string json_text(const boost::json::value& value);
/// The value as JSON text without any double-quote character.
[[nodiscard]] std::string json_text_unquoted(const boost::json::value& value);
/// `text` as a JSON string literal: quoted, with quotes, backslashes and
/// control characters escaped.
[[nodiscard]] std::string json_string_literal(std::string_view text);

/// A JSON member value for an optional string: null when `text` is empty or
/// "null", else the string literal (escaped).
[[nodiscard]] std::string add_string_in_quotes(const std::string& text);

/// The `id` of every record, in order.
template <typename Record>
[[nodiscard]] std::vector<std::string> get_vector_ids(const std::vector<Record>& records) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& record : records) ids.push_back(record.id);
    return ids;
}

/// Whether some server has exactly this name.
[[nodiscard]] bool server_name_exists(const std::vector<openstack_vm_info>& servers, const std::string& name);
/// Whether some server has exactly this id.
[[nodiscard]] bool server_id_exists(const std::vector<openstack_vm_info>& servers, const std::string& id);

}  // namespace kestrel::openstack
