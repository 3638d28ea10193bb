// Feeds files to the entry function of a fuzz target, as libFuzzer does when
// it is given files: fuzz_replay <target> <file or directory>...
// A missing directory counts as empty (a target may have no regressions yet).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "replay_targets.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fuzz_replay <target> <file or directory>...\n";
        return 2;
    }
    const auto* target = std::find_if(std::begin(replay_targets), std::end(replay_targets),
                                      [&](const ReplayTarget& t) { return std::strcmp(t.name, argv[1]) == 0; });
    if (target == std::end(replay_targets)) {
        std::cerr << "fuzz_replay: no target " << argv[1] << "\n";
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 2; i < argc; ++i) {
        const fs::path path = argv[i];
        if (fs::is_directory(path)) {
            for (const auto& entry : fs::recursive_directory_iterator(path))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (fs::exists(path)) {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::cout << "replay " << file.string() << " (" << bytes.size() << " bytes)" << std::endl;
        (void)target->entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::cout << "fuzz_replay " << target->name << ": " << files.size() << " inputs" << std::endl;
    return 0;
}
