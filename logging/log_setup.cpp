#include "logging/log_setup.h"

#include "logging/ks_log.h"
#include "utils/kestrel_root.h"

#include <filesystem>

std::string ks_log_file_path(const std::string& argv0) {
    return kestrel::root_path("log/") + std::filesystem::path(argv0).filename().string() + ".log";
}

void ks_log_install_default_destinations(const std::string& argv0) {
    const std::string path = ks_log_file_path(argv0);
    KsLogStream::set_default_loggers(KsDestination::File(path), KsDestination::Stdout());
    KsLogStream::set_log_level_logger(KsLogLvl::Error, KsDestination::File(path), KsDestination::Stderr());
    KsLogStream::set_log_level_logger(KsLogLvl::Warning, KsDestination::File(path));
    KsLogStream::set_global_log_level(KsLogLvl::Debug);
}
