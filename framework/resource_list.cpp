#include "framework/resource_list.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>

#include "logging/ks_log.h"

bool ResourceList::parse_json_file(const std::string& path) {
    clear();
    try {
        if (!std::filesystem::exists(path)) {
            KS_LOG_FN(KsLogLvl::Error) << ": resource list file does not exist: " << path;
            return false;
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
