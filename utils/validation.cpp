#include "utils/validation.h"

#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace ks_utils_common {

bool is_ip_address(const std::string& text) {
    try {
        // Asio would take an IPv6 zone suffix ("%eth0"); that is not an address a
        // server can be given.
        if (text.find('%') != std::string::npos) return false;
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address(text, ec);
        return !ec;
    } catch (...) {
        return false;
    }
}

bool is_valid_uuid(const std::string& text) {
    try {
        // The generator alone does not pin down what may follow the UUID, so the
        // length must be one of the accepted forms: plain, dashed, either in braces.
        const std::size_t n = text.size();
        if (n != 32 && n != 36 && n != 34 && n != 38) return false;
        if ((n == 34 || n == 38) && (text.front() != '{' || text.back() != '}')) return false;
        const boost::uuids::uuid id = boost::uuids::string_generator()(text);
        const unsigned version = static_cast<unsigned>(id.data[6]) >> 4;
        return version >= 1 && version <= 5;
    } catch (...) {
        return false;
    }
}

bool is_sparse_file(const std::string& path, bool& sparse, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = std::generic_category().message(errno);
        return false;
    }
    sparse = static_cast<long long>(st.st_blocks) * 512 < static_cast<long long>(st.st_size);
    return true;
}

}  // namespace ks_utils_common
