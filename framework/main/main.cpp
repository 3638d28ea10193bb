// Entry point of ks_module_openstack. Replaced by the framework's entry point
// once the option parser lands.
#include <iostream>
#include <string>

#include "utils/version.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--version") {
            std::cout << kestrel::version_current_string << std::endl;
            return 0;
        }
    }
    return 1;
}
