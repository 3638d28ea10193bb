// Entry point of ks_module_openstack: one process per task.
#include <sys/stat.h>

#include <exception>
#include <string>

#include "framework/module_options.h"
#include "framework/signal_handler.h"
#include "logging/ks_log.h"
#include "logging/log_setup.h"
#include "openstack_module/ks_module_openstack.h"

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask and
    // only the signal thread takes these signals.
    KsModuleSignalHandler::block_handled_signals();
    // Private from the first file on, whatever mask the agent passed down
    // (the backup's archiver alone gets 022 for its archive).
    ::umask(077);
    ks_log_install_default_destinations(argc > 0 && argv[0] ? argv[0] : "ks_module_openstack");

    KsModuleOpenstack module(kestrel::module::default_module_options());
    bool started = false;
    try {
        started = module.init(argc, argv);
    } catch (const std::exception& e) {
        // A task file or lock that breaks start-up is a failed start, not a crash.
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
    }
    if (!started) {
        KS_LOG_FN(KsLogLvl::Error) << "Wrong combination of options";
        return 14;
    }
    return static_cast<int>(module.run());
}
