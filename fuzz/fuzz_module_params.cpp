// The module-parameters string of the command line (-e).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "openstack_module/ks_module_openstack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    KsModuleOptions options;
    options.module_params = kestrel::fuzz::as_text(data, size);
    KsModuleOpenstack module{options};
    try {
        module.parce_param_string();
    } catch (const std::invalid_argument&) {
        // ksd_hash_length or ksd_block_size not a number: the option parser
        // reports it as a failed parse.
    } catch (const std::out_of_range&) {
    }
    std::string value;
    (void)module.find_special_param("script_before", value);
    std::string command;
    module.add_ksfd_options_to_command(command);
    return 0;
}
