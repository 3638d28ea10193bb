// ConfigFile: reading a "name value" file, then writing it back; what is
// written must read back to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "fuzz/fuzz_support.h"

namespace {

// Collects each entity's text in file order, so comparing two of these vectors checks that the
// lines match one for one and in the same order.
std::vector<std::string> lines_of(const ks_config::ConfigFile& file) {
    std::vector<std::string> lines;
    for (const auto& entity : file) lines.push_back(entity->get());
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const std::string path = kestrel::fuzz::write_root_file("etc/fuzz.config", kestrel::fuzz::as_text(data, size));
    ks_config::ConfigFile file(path);
    for (const auto& entity : file) {
        if (entity->getType() != ks_config::ConfigEntityType::Variable) continue;
        const auto& variable = static_cast<const ks_config::Variable&>(*entity);
        // With duplicate names, every occurrence must match the value the lookup by name returns;
        // any mismatch aborts, and the fuzzer records that as a crash.
        if (file[variable.getName()] != variable.getValue()) std::abort();
    }
    // The saved file is written from a copy, so the copy constructor is checked as well.
    const ks_config::ConfigFile copy(file);
    const std::string saved = kestrel::fuzz::write_root_file("etc/fuzz-saved.config", "");
    if (!copy.save(saved)) std::abort();
    const ks_config::ConfigFile reread(saved);
    if (lines_of(reread) != lines_of(file)) std::abort();
    return 0;
}
