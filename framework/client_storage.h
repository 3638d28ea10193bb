#pragma once
// Storages a client defines for its autonomous tasks, read from an encrypted
// task file, and the names of archives kept in them.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::module {

/// Storage kinds.
enum ClientDefinedStorageType : std::int32_t { LocalDirectory = 1, S3 = 2, DefaultStorage = 3 };

struct ClientDefinedStorageInfo {
    std::int32_t type = 0;
    std::int32_t id = 0;
    std::string data;  // directory (local), settings JSON (s3), empty (default)
    bool operator==(const ClientDefinedStorageInfo&) const = default;
};

struct ClientDefinedArchiveInfo {
    std::int32_t type = 0;
    std::int32_t id = 0;
    std::string name;
    bool operator==(const ClientDefinedArchiveInfo&) const = default;
};

using ClientDefinedStorageList = std::vector<ClientDefinedStorageInfo>;
/// (kind, archive name) pairs of a deletion request.
using ClientDefinedArchiveItems = std::vector<std::pair<int, std::string>>;

/// The 8-byte Kuznyechik counter of the storages file: the two shared bytes, then zeros.
[[nodiscard]] std::string storages_counter_iv(const std::array<unsigned char, 2>& counter);

/// Loads the storages of task `task_id` into `storages`. True with nothing
/// loaded when there is no task id or no storages file (and in the other
/// cases the Part of the file format leaves harmless); false when the task
/// secret is missing, the file cannot be read or decrypted.
[[nodiscard]] bool load_client_defined_storages(const std::string& task_id, const std::array<unsigned char, 2>& counter,
                                                ClientDefinedStorageList& storages);
/// The same with the counter of the installation's guard settings.
[[nodiscard]] bool load_client_defined_storages(const std::string& task_id, ClientDefinedStorageList& storages);

/// One line of the storages file: {"id": n, "method": {...}}. False, with an error, for anything else.
[[nodiscard]] bool split_client_defined_storage_record(const std::string& line, ClientDefinedStorageInfo& info);
/// "<kind word><sep><id>@<name>"; true when the kind is known and the name non-empty.
[[nodiscard]] bool split_client_defined_archive_name(const std::string& text, ClientDefinedArchiveInfo& info);
/// A deletion request: a JSON object whose member values are archive names.
[[nodiscard]] bool parse_json_of_client_defined_storage(const std::string& json, ClientDefinedArchiveItems& items);

/// Asks `supported` about each storage in order; false (with an Info) at the first unsupported kind.
[[nodiscard]] bool client_defined_storage_prepare(const ClientDefinedStorageList& storages,
                                                  const std::function<bool(int)>& supported);
/// Base deletion: the module supports none, so it only reports the request; true.
[[nodiscard]] bool delete_from_client_defined_storage(const ClientDefinedArchiveItems& items);

}  // namespace kestrel::module
