/*
 * Matches a client's free-text answer against fixed word lists, lower-casing the answer first
 * unless its case is to be kept. The yes and no checks are look_for_answer over static lower-case
 * lists.
 */
#include "utils/answers.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>

namespace kestrel_common {

bool look_for_answer(const std::vector<std::string>& list, const std::string& answer, bool as_is) {
    try {
        // Only the answer is lower-cased, so with as_is false an upper-case entry in `list` can
        // never match. Any exception from the copy or the search gives false.
        const std::string wanted = as_is ? answer : boost::algorithm::to_lower_copy(answer);
        return std::find(list.begin(), list.end(), wanted) != list.end();
    } catch (...) {
        return false;
    }
}

bool is_client_answer_yes(const std::string& text) {
    static const std::vector<std::string> yes{"yes", "y", "true", "t"};
    return look_for_answer(yes, text, false);
}

bool is_client_answer_no(const std::string& text) {
    static const std::vector<std::string> no{"no", "n", "false", "f"};
    return look_for_answer(no, text, false);
}

}  // namespace kestrel_common
