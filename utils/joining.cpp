/*
 * Joins string lists through boost::algorithm::join. The three named joiners differ only in the
 * separator they pass to join_internal.
 */
#include "utils/joining.h"

#include <boost/algorithm/string/join.hpp>

namespace kestrel {

std::string join_internal(const std::vector<std::string>& list, const std::string& separator) {
    // An empty list gives "". No separator goes before the first or after the last element, and
    // empty elements are kept.
    return boost::algorithm::join(list, separator);
}

std::string join_param(const std::vector<std::string>& list) { return join_internal(list, "##SEP##"); }

std::string join_log(const std::vector<std::string>& list) { return join_internal(list, ", "); }

std::string join_val(const std::vector<std::string>& list) { return join_internal(list, ","); }

}  // namespace kestrel
