// The archiver's output: tagged lines (process id, sizes) among plain ones.
// The input is what the archiver prints; its first byte also picks the exit
// status (0, 1, 100 or 2).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "openstack_module/ks_module_openstack.h"
#include "utils/shell_word.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    static const int statuses[] = {0, 1, 100, 2};
    const int status = size == 0 ? 0 : statuses[data[0] % 4];
    const std::string path = kestrel::fuzz::write_root_file("var/tasks/fuzz.ksfd.out", kestrel::fuzz::as_text(data, size));
    KsModuleOpenstack module{KsModuleOptions{}};
    std::string output;
    pid_t pid = 0;
    std::string last_value;
    const kestrel::fuzz::SilencedStreams quiet;  // the tagged lines are echoed
    (void)module.run_ksfd_command("cat " + kestrel::as_shell_word(path) + "; exit " + std::to_string(status), output,
                                  pid, last_value);
    return 0;
}
