#pragma once
// Service response bodies kept beside the tests (samples/).
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kestrel_test {

/// Contents of samples/<relative>; throws when the file is missing.
inline std::string sample(const std::string& relative) {
    const std::string path = KESTREL_SOURCE_DIR "/tests/openstack_api/samples/" + relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing sample " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace kestrel_test
