#pragma once
// Reading and writing the VM configuration files: one server_conf ("vm.config"),
// one volume ("<volume id>.conf") or one root_disk_image ("root_disk.conf") per
// file, as a Boost text archive.
//
// The text is the archive header followed by the record on one line, with no
// final line feed (the text is taken before the archive is closed). Callers
// log failures; nothing here logs.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "records/root_disk_image.h"
#include "records/server_conf.h"
#include "records/volume.h"

namespace kestrel {

/// Largest configuration file load_config_file accepts. Real files are a few
/// kilobytes (metadata defaults to at most 128 items of 255 characters); the
/// cap bounds what a damaged file can make the loader allocate, since list
/// counts are checked against the input left (bounded_text_iarchive).
inline constexpr std::size_t max_config_file_size = std::size_t{4} * 1024 * 1024;

/// The configuration-file text of `record`. Sets `record.version` to the
/// current class version (2 for server_conf, 0 for volume, 1 for root_disk_image).
[[nodiscard]] std::string config_text(server_conf& record);
[[nodiscard]] std::string config_text(volume& record);
[[nodiscard]] std::string config_text(root_disk_image& record);

/// Reads one record from configuration-file `text` into `record`, whose
/// `version` becomes the class version found in the text. Throws
/// boost::archive::archive_exception when the text is not such a record (bad
/// header, newer library or class version, cut short, tokens out of order,
/// lengths or counts beyond the text); `record` is then left unchanged.
void parse_config_text(std::string_view text, server_conf& record);
void parse_config_text(std::string_view text, volume& record);
void parse_config_text(std::string_view text, root_disk_image& record);

/// Writes config_text(record) to `path`, replacing what the file held.
/// Returns false when the file cannot be created or fully written.
[[nodiscard]] bool save_config_file(const std::filesystem::path& path, server_conf& record);
[[nodiscard]] bool save_config_file(const std::filesystem::path& path, volume& record);
[[nodiscard]] bool save_config_file(const std::filesystem::path& path, root_disk_image& record);

/// Reads the record from the file at `path` into `record`. Returns false when
/// the file cannot be opened (`record` unchanged). Throws
/// boost::archive::archive_exception as parse_config_text does, also for a
/// file larger than max_config_file_size, and std::ios_base::failure when
/// reading the opened file fails.
[[nodiscard]] bool load_config_file(const std::filesystem::path& path, server_conf& record);
[[nodiscard]] bool load_config_file(const std::filesystem::path& path, volume& record);
[[nodiscard]] bool load_config_file(const std::filesystem::path& path, root_disk_image& record);
/// The same, and `rest` receives the text after the record: lines a newer
/// writer appended, which readers of the record alone never reach.
[[nodiscard]] bool load_config_file(const std::filesystem::path& path, server_conf& record, std::string& rest);

}  // namespace kestrel
