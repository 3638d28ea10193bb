// The JSON resource list of a list operation (-B, -E).
#include <cstdint>
#include <string>

#include "framework/resource_list.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const std::string path = kestrel::fuzz::write_root_file("var/tasks/fuzz.list.json", kestrel::fuzz::as_text(data, size));
    ResourceList list;
    if (list.parse_json_file(path)) (void)list.check_local_restrictions({"/etc", "web"});
    return 0;
}
