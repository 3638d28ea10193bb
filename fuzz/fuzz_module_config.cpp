// The module configuration file "ks_module_openstack.conf".
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "openstack_module/ks_module_openstack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    kestrel::fuzz::write_root_file(std::string("etc/") + kestrel::openstack::module_config_file_name,
                                   kestrel::fuzz::as_text(data, size));
    KsModuleOpenstack module{KsModuleOptions{}};
    try {
        (void)module.load_module_config();
    } catch (const std::invalid_argument&) {
        // A time-out that is no number: the caller's caller reports it.
    }
    return 0;
}
