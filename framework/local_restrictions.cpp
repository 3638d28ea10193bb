/*
 * Reads the restrictions file line by line and checks a resource against those lines by exact
 * string equality.
 */
#include "framework/local_restrictions.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "logging/ks_log.h"

namespace kestrel::module {

std::vector<std::string> read_local_restrictions(const std::string& path) {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return lines;
    std::ifstream file(path);
    if (!file.is_open()) {
        KS_LOG_FN(KsLogLvl::Error) << ": unable to open " << path;
        return lines;
    }
    // getline strips only the newline, so empty lines and a trailing carriage return are kept as
    // entries.
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

bool check_local_restrictions(const std::vector<std::string>& restrictions, const std::string& resource) {
    // An empty list allows every resource.
    return std::find(restrictions.begin(), restrictions.end(), resource) == restrictions.end();
}

}  // namespace kestrel::module
