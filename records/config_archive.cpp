#include "records/config_archive.h"

#include <fstream>
#include <ios>
#include <sstream>
#include <utility>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/throw_exception.hpp>

#include "logging/ks_log.h"
#include "records/bounded_text_iarchive.h"
#include "records/record_serialization.h"
#include "utils/no_follow.h"

namespace kestrel {
namespace {

template <class Record>
std::string to_text(Record& record) {
    std::ostringstream os;
    boost::archive::text_oarchive oa(os);
    // Saved through a const view as the library wants; serialize() still
    // records the class version in `record`, which is not const.
    oa << std::as_const(record);
    // Taken while the archive is open: closing it would append a line feed.
    return os.str();
}

// `rest`, when given, receives the text after the record.
template <class Record>
void from_text(std::string_view text, Record& record, std::string* rest = nullptr) {
    std::istringstream is{std::string(text)};
    bounded_text_iarchive ia(is, text.size());
    Record loaded;
    ia >> loaded;
    record = std::move(loaded);
    if (rest != nullptr) {
        const auto end = is.tellg();
        *rest = end < 0 ? std::string() : std::string(text.substr(static_cast<std::size_t>(end)));
    }
}

// The files go to the task's operation directory, which others may write
// to: a link there is refused, not followed.
template <class Record>
bool save_file(const std::filesystem::path& path, Record& record) {
    std::string error;
    if (ks_utils_common::write_file_no_follow(path.string(), to_text(record), false, error)) return true;
    KS_LOG(KsLogLvl::Error) << error;
    return false;
}

template <class Record>
bool load_file(const std::filesystem::path& path, Record& record, std::string* rest = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.exceptions(std::ios::badbit);
    // One byte more than the cap tells an oversized file from one at the cap.
    std::string text(max_config_file_size + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_config_file_size)
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::input_stream_error, "configuration file too large"));
    from_text(text, record, rest);
    return true;
}

}  // namespace

std::string config_text(server_conf& record) { return to_text(record); }
std::string config_text(volume& record) { return to_text(record); }
std::string config_text(root_disk_image& record) { return to_text(record); }

void parse_config_text(std::string_view text, server_conf& record) { from_text(text, record); }
void parse_config_text(std::string_view text, volume& record) { from_text(text, record); }
void parse_config_text(std::string_view text, root_disk_image& record) { from_text(text, record); }

bool save_config_file(const std::filesystem::path& path, server_conf& record) {
    return save_file(path, record);
}
bool save_config_file(const std::filesystem::path& path, volume& record) {
    return save_file(path, record);
}
bool save_config_file(const std::filesystem::path& path, root_disk_image& record) {
    return save_file(path, record);
}

bool load_config_file(const std::filesystem::path& path, server_conf& record) {
    return load_file(path, record);
}
bool load_config_file(const std::filesystem::path& path, server_conf& record, std::string& rest) {
    return load_file(path, record, &rest);
}
bool load_config_file(const std::filesystem::path& path, volume& record) {
    return load_file(path, record);
}
bool load_config_file(const std::filesystem::path& path, root_disk_image& record) {
    return load_file(path, record);
}

}  // namespace kestrel
