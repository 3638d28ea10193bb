#include "framework/resource_list.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <istream>

#include "logging/ks_log.h"

namespace {

// Boost's property-tree JSON reader descends on the stack once per nesting
// level: a file of a hundred thousand "[" overflows it and kills the process.
// A resource list is two levels deep; anything beyond this is refused first.
constexpr int max_nesting = 64;

// Whether arrays and objects (outside strings) nest at most `limit` deep.
bool nesting_within(std::istream& in, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c; in.get(c);) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;  // a surplus closer is the reader's syntax error, not a credit
        }
    }
    return true;
}

}  // namespace

bool ResourceList::parse_json_file(const std::string& path) {
    clear();
    try {
        if (!std::filesystem::exists(path)) {
            KS_LOG_FN(KsLogLvl::Error) << ": resource list file does not exist: " << path;
            return false;
        }
        if (std::ifstream in(path); in && !nesting_within(in, max_nesting)) {
            throw boost::property_tree::json_parser_error(
                "arrays and objects nested deeper than " + std::to_string(max_nesting) + " levels", path, 0);
        }
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(path, tree);
        for (const auto& element : tree) {
            for (const auto& member : element.second) {
                if (member.first == "path") paths_.push_back(member.second.data());
            }
        }
        if (paths_.empty()) {
            KS_LOG_FN(KsLogLvl::Warning) << ": there is no any resource in json file: " << path;
            return false;
        }
        return true;
    } catch (const boost::property_tree::json_parser_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json parser error: " << e.what();
    } catch (const std::filesystem::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": filesystem error: " << e.what();
    }
    clear();
    return false;
}

bool ResourceList::check_local_restrictions(const std::vector<std::string>& restrictions) const {
    for (const auto& restriction : restrictions) {
        for (const auto& resource : paths_) {
            if (restriction == resource) {
                KS_LOG_FN(KsLogLvl::Error) << ": Unable to backup this resource from ResourceList: " << restriction
                                           << ". Local restriction";
                return false;
            }
        }
    }
    return true;
}
