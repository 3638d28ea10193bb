#pragma once
// What a test's program run left in its logs and outputs: the first line
// that holds a secret, so a fixture can assert after every run, failing or
// not, that no credential was written where an operator or another user
// reads.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kestrel_test {

/// Secrets of the application credentials the program tests make in the
/// fake cloud; every scan looks for them besides the caller's secrets.
inline constexpr const char* test_credential_secret = "app-cred-Secret-4kQz9";
inline constexpr const char* test_admin_credential_secret = "admin-cred-Secret-8wVx2";

/// The first line of `path` (a file, or every regular file below a
/// directory) that holds one of `secrets` or a test credential's secret, prefixed with the file's name;
/// empty when there is none or the path is missing.
[[nodiscard]] inline std::string first_secret_line(const std::filesystem::path& path,
                                                   const std::vector<std::string>& secrets) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> files;
    if (fs::is_directory(path, ec)) {
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec)) files.push_back(it->path());
    } else if (fs::is_regular_file(path, ec)) {
        files.push_back(path);
    }
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            for (const auto& secret : secrets)
                if (!secret.empty() && line.find(secret) != std::string::npos) return file.string() + ": " + line;
            for (const char* secret : {test_credential_secret, test_admin_credential_secret})
                if (line.find(secret) != std::string::npos) return file.string() + ": " + line;
        }
    }
    return {};
}

}  // namespace kestrel_test
