/*
 * Verifies archives kept in client-defined storages against detached signatures.
 * verify_in_client_defined_storage parses the request JSON, accepting only local-directory
 * storages. It checks the task id and writes both hex signatures as binary files under the tasks
 * directory. It then checks the archive with the ksfd tool and the snapshot with openssl dgst, and
 * removes both signature files before reporting. All outside commands are built from shell-quoted
 * words and run with no deadline.
 */
#include "framework/esign.h"

#include <boost/json.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "framework/client_storage.h"
#include "framework/task_secret.h"
#include "logging/ks_log.h"
#include "utils/kestrel_root.h"
#include "utils/process.h"
#include "utils/shell_word.h"

namespace kestrel::module {

namespace {

// A string member loses its quotes, and any other value comes back as its JSON text, for example
// 12 gives "12"; every '"' inside the text is stripped as well.
std::string member_text(const boost::json::object& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return {};
    std::string text = boost::json::serialize(it->value());
    std::erase(text, '"');
    return text;
}

// Returns -1 for anything that is not a hex digit; write_esign then skips the whole pair.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A digest name reaches openssl as "-<name>": letters, digits, '-' and '_'
// only, so it can never turn into another option such as "-out=<file>".
bool is_digest_name(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
}

// A positional file argument that begins with '-' would be read as an option.
std::string as_operand(const std::string& path) { return (!path.empty() && path[0] == '-') ? "./" + path : path; }

// Removal errors are swallowed and the debug line is logged whether or not the file existed.
void remove_esign(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    KS_LOG(KsLogLvl::Debug) << "Remove obsoleted e-sign " << path;
}

}  // namespace

std::string esign_file_path(const std::string& task_id, const std::string& suffix) {
    return tasks_directory() + "task_" + task_id + suffix;
}

bool parse_esign_json(const std::string& json, std::string& archive_name, std::string& archive_sign,
                      std::string& snapshot_sign) {
    // Parsing through the error-code overload reports syntax errors without throwing; the catch
    // covers whatever else may throw, such as allocation.
    try {
        boost::system::error_code ec;
        const boost::json::value value = boost::json::parse(json, ec);
        if (ec) {
            KS_LOG_FN(KsLogLvl::Error) << ": json parsing failed: " << ec.message();
            return false;
        }
        if (!value.is_object()) {
            KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object";
            return false;
        }
        const boost::json::object& object = value.get_object();
        // Only an empty object is an error; an object that lacks any of the three members still
        // succeeds, with those outputs left empty.
        if (object.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": json object value is empty";
            return false;
        }
        archive_name = member_text(object, "archive_name");
        archive_sign = member_text(object, "archive_sign");
        snapshot_sign = member_text(object, "snapshot_sign");
        return true;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
        return false;
    }
}

bool write_esign(const std::string& hex, const std::string& path) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    // The text is read in pairs: "4a3" yields one byte 0x4a and drops the trailing '3', and "zz41"
    // skips "zz" and yields one byte 0x41.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) continue;
        bytes += static_cast<char>(high * 16 + low);
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        KS_LOG_FN(KsLogLvl::Error) << ": can't create: " << path;
        return false;
    }
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // Checking the stream after close also catches write errors that surface only when the buffer
    // is flushed.
    if (!file) {
        KS_LOG_FN(KsLogLvl::Error) << ": can't create: " << path;
        return false;
    }
    return true;
}

bool check_filename_by_esing(const std::string& key, const std::string& digest, const std::string& sign_file,
                             const std::string& file, bool snapshot) {
    KS_LOG(KsLogLvl::Debug) << "Verify the file: " << file << " by e-sing located in " << sign_file
                            << ", public key: " << key;
    std::string command;
    if (snapshot) {
        if (!is_digest_name(digest)) {
            KS_LOG_FN(KsLogLvl::Error) << ": invalid signature hash name: " << digest;
            KS_LOG_FN(KsLogLvl::Error) << ": Verification of: '" << file << "': [ failed ]";
            return false;
        }
        // The snapshot path goes through as_operand because openssl takes it as a positional
        // argument; ksfd gets its file after -n, so it needs no such guard.
        command = "/usr/bin/openssl dgst -signature " + kestrel::as_shell_word(sign_file) + " -" + digest +
                  " -verify " + kestrel::as_shell_word(key) + " " + kestrel::as_shell_word(as_operand(file));
    } else {
        command = kestrel::as_shell_word(kestrel::root_path("bin/ksfd")) + " -n " + kestrel::as_shell_word(file) +
                  " -g " + kestrel::as_shell_word(sign_file) + " --verify --public-key " +
                  kestrel::as_shell_word(key);
    }
    std::string output;
    // Both verifiers read the whole archive, as long as the copy took: no
    // deadline, like the archiver itself.
    if (ks_utils_common::execute_command(command, output, {std::chrono::seconds(0), 64U << 10}) == 0) {
        KS_LOG(KsLogLvl::Info) << "Verification of: '" << file << "': [ ok ]" << std::endl;
        return true;
    }
    KS_LOG_FN(KsLogLvl::Error) << ": Verification of: '" << file << "': [ failed ]";
    return false;
}

bool verify_in_client_defined_storage(const EsignRequest& request, std::ostream& out, const EsignParser& parse) {
    std::string archive_name;
    std::string archive_sign;
    std::string snapshot_sign;
    if (!parse(request.esign, archive_name, archive_sign, snapshot_sign)) {
        KS_LOG_FN(KsLogLvl::Error) << ": can't parse json: " << request.esign;
        return false;
    }
    ClientDefinedArchiveInfo info;
    // Only the LocalDirectory storage type is handled here; a name that fails to split is refused
    // the same way.
    if (!split_client_defined_archive_name(archive_name, info) || info.type != LocalDirectory) {
        KS_LOG_FN(KsLogLvl::Error) << ": unsupported client defined storage here: " << archive_name;
        return false;
    }
    // The task id names files in the tasks directory: it must not lead elsewhere.
    if (request.task_id.find('/') != std::string::npos || request.task_id.find('\0') != std::string::npos) {
        KS_LOG_FN(KsLogLvl::Error) << ": invalid task id: " << request.task_id;
        return false;
    }

    const std::string archive_sign_path = esign_file_path(request.task_id, ".archive.sign");
    const std::string snapshot_sign_path = esign_file_path(request.task_id, ".snapshot.sign");
    if (!write_esign(archive_sign, archive_sign_path)) return false;
    KS_LOG(KsLogLvl::Debug) << "Create e-sign " << archive_sign_path;
    // If the second file cannot be written, the first one is removed so that no half pair stays
    // behind.
    if (!write_esign(snapshot_sign, snapshot_sign_path)) {
        remove_esign(archive_sign_path);
        return false;
    }
    KS_LOG(KsLogLvl::Debug) << "Create e-sign " << snapshot_sign_path;

    // Both checks always run, and both files are removed afterwards; a failed verification still
    // returns true and reports "Wrong status", since false means only that the check could not be
    // carried out.
    const bool archive_ok =
        check_filename_by_esing(request.key_file, request.sign_hash, archive_sign_path, info.name, false);
    const bool snapshot_ok =
        check_filename_by_esing(request.key_file, request.sign_hash, snapshot_sign_path, request.meta_file, true);

    remove_esign(archive_sign_path);
    remove_esign(snapshot_sign_path);

    out << "VERIFICATION RESULT:" << (archive_ok && snapshot_ok ? "Trusted" : "Wrong status") << std::endl;
    return true;
}

}  // namespace kestrel::module
