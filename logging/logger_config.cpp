/*
 * Reads and writes the logger configuration file under the root, which holds the level name, the
 * file destination's size limit and its rotation count. load_properties applies the values only
 * when the file loads and holds all three keys; otherwise it warns on standard error and returns
 * false. configure_once then calls set_properties with Info, 1 and 10, which applies those values
 * and saves a fresh file.
 */
#include "logging/ks_log.h"

#include "config/config_file.h"
#include "utils/kestrel_root.h"

#include <boost/algorithm/string/trim_all.hpp>

#include <cinttypes>
#include <cstdlib>

namespace {

constexpr const char* key_level = "log_level";
constexpr const char* key_max_size = "log_file_max_size";
constexpr const char* key_max_rotate = "log_file_max_rotate";

// strtoumax semantics on purpose: leading blanks skipped, digits up to the
// first other character, none gives 0.
unsigned long to_unsigned(const std::string& text) {
    const std::uintmax_t value = std::strtoumax(text.c_str(), nullptr, 10);
    // Clamps where uintmax_t is wider than unsigned long. "20MB" gives 20, and a number too large
    // for unsigned long saturates instead of wrapping.
    return value > static_cast<std::uintmax_t>(static_cast<unsigned long>(-1)) ? static_cast<unsigned long>(-1)
                                                                               : static_cast<unsigned long>(value);
}

}  // namespace

std::string KsLogStream::config_path() { return kestrel::root_path("etc/ks_logger.config"); }

bool KsLogStream::load_properties() {
    ks_config::ConfigFile config;
    try {
        config.load(config_path());
    } catch (const ks_config::WrongConfigException& e) {
        ks_unicerr() << "Warning: KsLogStream config file is absent: " << e.what() << "\n";
        return false;
    }
    for (const char* key : {key_level, key_max_size, key_max_rotate}) {
        if (!config.variableExists(key)) {
            ks_unicerr() << "Warning: KsLogStream config variable is absent: " << key << "\n";
            return false;
        }
    }
    // Only the level is trimmed; strtoumax already skips the numbers' leading blanks.
    const std::string level_text = boost::algorithm::trim_all_copy(config[key_level]);
    const std::string size_text = config[key_max_size];
    const std::string rotate_text = config[key_max_rotate];

    KsLogLvl::Level level = KsLogLvl::Info;
    (void)KsLogLvl::from_string(level_text, level);  // an unknown name leaves Info
    // Stored as a mask: "Debug" enables 0xF, which covers Error through Debug.
    global_log_level_ = KsLogLvl::get_mask(level);
    KsDestination::FileLogger::set_max_size(to_unsigned(size_text));
    KsDestination::FileLogger::set_max_rotate(to_unsigned(rotate_text));
    return true;
}

void KsLogStream::set_properties(KsLogLvl::Level level, unsigned long size_mb, unsigned long rotations) {
    global_log_level_ = KsLogLvl::get_mask(level);
    KsDestination::FileLogger::set_max_size(size_mb);
    KsDestination::FileLogger::set_max_rotate(rotations);

    ks_config::ConfigFile config;
    config.addComment("Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4");
    // The level is saved under its own name, not as its mask, so a reload widens it the same way
    // again.
    config.addVariable(key_level, KsLogLvl::to_string(level));
    config.addComment("Maximum size of log file in Mb");
    config.addVariable(key_max_size, std::to_string(size_mb));
    config.addComment("Number of stored log file rotations, log file itself is not included");
    config.addVariable(key_max_rotate, std::to_string(rotations));
    (void)config.save(config_path());  // the run keeps these values even when the file cannot be written
}
