// The answer of "lsblk --json".
#include <cstdint>
#include <string>
#include <vector>

#include "blockdev/block_device_list.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    std::vector<std::string> disks;
    (void)kestrel::openstack::parse_block_devices_list(kestrel::fuzz::as_text(data, size), disks,
                                                       "int get_block_devices_list()");
    return 0;
}
