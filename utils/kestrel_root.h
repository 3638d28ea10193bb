#pragma once
// The installation root: every fixed path of the module hangs off it, so tests
// and packages can relocate the whole tree with KESTREL_ROOT.
#include <cstdlib>
#include <string>

namespace kestrel {

/// Default root when KESTREL_ROOT is unset or empty.
inline constexpr const char* default_root = "/opt/kestrel";

/// The root directory without a trailing slash: $KESTREL_ROOT or "/opt/kestrel".
inline std::string root_dir() {
    const char* env = std::getenv("KESTREL_ROOT");
    std::string root = (env && *env) ? env : default_root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

/// A path below the root: root_path("etc/ks_logger.config").
inline std::string root_path(const std::string& relative) {
    return root_dir() + "/" + relative;
}

}  // namespace kestrel
