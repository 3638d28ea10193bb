#include "logging/log_setup.h"

#include "logging/ks_log.h"
#include "utils/kestrel_root.h"

#include <filesystem>

#include <sys/stat.h>

std::string ks_log_file_path(const std::string& argv0) {
    return kestrel::root_path("log/") + std::filesystem::path(argv0).filename().string() + ".log";
}

void ks_log_install_default_destinations(const std::string& argv0) {
    const std::string path = ks_log_file_path(argv0);
    // A fresh root may lack log/, and a file destination never creates
    // directories: every message to the file would be lost. Only log/ itself
    // is made (0750, the log names the cloud's servers and volumes); a missing
    // root is no installation to log into.
    (void)::mkdir(std::filesystem::path(path).parent_path().c_str(), 0750);
    KsLogStream::set_default_loggers(KsDestination::File(path), KsDestination::Stdout());
    KsLogStream::set_log_level_logger(KsLogLvl::Error, KsDestination::File(path), KsDestination::Stderr());
    KsLogStream::set_log_level_logger(KsLogLvl::Warning, KsDestination::File(path));
    KsLogStream::set_global_log_level(KsLogLvl::Debug);
}
