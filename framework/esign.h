#pragma once
// Electronic signatures of archives in client-defined storages: the request
// JSON, the signature files and their verification by outside tools.
#include <functional>
#include <iosfwd>
#include <string>

namespace kestrel::module {

/// What a verification needs from the command line.
struct EsignRequest {
    std::string esign;      // --esign: the request JSON
    std::string task_id;    // -T
    std::string key_file;   // -k: public key
    std::string sign_hash;  // --sign_hash: digest name for openssl
    std::string meta_file;  // -M: the snapshot file
};

/// Copies "archive_name", "archive_sign" and "snapshot_sign" (JSON text
/// without double quotes; a missing member gives an empty text). False, with
/// an error, for invalid JSON, a non-object or an empty object.
[[nodiscard]] bool parse_esign_json(const std::string& json, std::string& archive_name, std::string& archive_sign,
                                    std::string& snapshot_sign);
/// Writes the bytes of the hexadecimal text (pairs that do not parse are
/// skipped) to `path`, truncating it. False, with an error, when it cannot be created.
[[nodiscard]] bool write_esign(const std::string& hex, const std::string& path);
/// Checks `file` against the signature in `sign_file` with the public key
/// `key`: openssl with digest `digest` for a snapshot, ksfd otherwise.
[[nodiscard]] bool check_filename_by_esing(const std::string& key, const std::string& digest,
                                           const std::string& sign_file, const std::string& file, bool snapshot);
/// Parser of the request JSON (the module may replace parse_esign_json).
using EsignParser = std::function<bool(const std::string& json, std::string& archive_name, std::string& archive_sign,
                                       std::string& snapshot_sign)>;

/// Writes the two signature files of the task, verifies the archive and the
/// snapshot, removes the files and writes "VERIFICATION RESULT:" with
/// "Trusted" or "Wrong status" to `out`. False when the verification cannot be carried out.
[[nodiscard]] bool verify_in_client_defined_storage(const EsignRequest& request, std::ostream& out,
                                                    const EsignParser& parse = parse_esign_json);

/// "<root>/var/tasks/task_" + id + suffix.
[[nodiscard]] std::string esign_file_path(const std::string& task_id, const std::string& suffix);

}  // namespace kestrel::module
