/*
 * Loads the client-defined storages of a task. It first checks that the task secret can be read,
 * then decrypts the task's storages file with a key made from that secret and a counter IV built
 * from two shared bytes. Each newline-separated JSON record then becomes a
 * ClientDefinedStorageInfo. A separate path parses deletion requests whose JSON values are archive
 * names of the form kind, separator, id, '@', name. The file also holds the base support check and
 * the deletion report that modules consult.
 */
#include "framework/client_storage.h"

#include <boost/json.hpp>
#include <filesystem>

#include "framework/ctr_cipher.h"
#include "framework/guard_settings.h"
#include "framework/task_secret.h"
#include "logging/ks_log.h"

namespace kestrel::module {

namespace {

// Removes every double quote, inner ones included: the serialized string "\"dir\"" becomes dir.
std::string without_double_quotes(std::string text) {
    std::erase(text, '"');
    return text;
}

}  // namespace

std::string storages_counter_iv(const std::array<unsigned char, 2>& counter) {
    // Example: the counter {0x01, 0x02} gives the eight bytes 01 02 00 00 00 00 00 00.
    std::string iv(8, '\0');
    iv[0] = static_cast<char>(counter[0]);
    iv[1] = static_cast<char>(counter[1]);
    return iv;
}

bool load_client_defined_storages(const std::string& task_id, ClientDefinedStorageList& storages) {
    // The counter is read through GuardSettings::load() on every call.
    return load_client_defined_storages(task_id, GuardSettings::load().storages_counter, storages);
}

bool load_client_defined_storages(const std::string& task_id, const std::array<unsigned char, 2>& counter,
                                  ClientDefinedStorageList& storages) {
    try {
        if (task_id.empty()) {
            KS_LOG(KsLogLvl::Debug) << "No task id -  client defined storages loading skipped";
            return true;
        }
        KS_LOG(KsLogLvl::Debug) << "Check method of access to client defined storage";

        const std::string secret_path = get_task_secret(task_id);
        std::string secret;
        // Only a missing secret file fails the load; an unreadable or empty secret is logged, and
        // the load returns true with nothing added.
        switch (read_task_secret(secret_path, secret)) {
            case TaskSecretStatus::Missing:
                KS_LOG_FN(KsLogLvl::Error) << ": task secret file doesn't exist: " << secret_path;
                return false;
            case TaskSecretStatus::Unreadable:
                KS_LOG_FN(KsLogLvl::Error) << ": can't open task secret file: " << secret_path;
                return true;
            case TaskSecretStatus::Empty:
                KS_LOG_FN(KsLogLvl::Error) << ": task secret is empty";
                return true;
            case TaskSecretStatus::Ok:
                break;
        }

        const std::string path = client_defined_storages_path(task_id);
        // When there is no storages file, the result is true with nothing added.
        if (!std::filesystem::exists(path)) return true;
        KS_LOG(KsLogLvl::Debug) << "Found the file of methods: " << path
                                << ", size: " << std::filesystem::file_size(path);
        std::string encrypted;
        bool opened = false;
        if (!read_whole_file(path, encrypted, opened)) {
            // opened separates a file that could not be opened (true, nothing added) from a read
            // error after opening (false).
            if (!opened) {
                KS_LOG_FN(KsLogLvl::Error) << ": can't open: " << path;
                return true;
            }
            KS_LOG_FN(KsLogLvl::Error) << ": read error from " << path;
            return false;
        }

        std::string plain;
        std::string error;
        // Decrypts with the key make_cipher_key derives from the secret and with the counter IV; a
        // decryption failure logs its error and fails the load.
        if (!kuznyechik_ctr(make_cipher_key(secret), storages_counter_iv(counter), encrypted, plain, error)) {
            KS_LOG_FN(KsLogLvl::Error) << ": " << error;
            return false;
        }
        const std::string text = text_until_nul(plain);
        std::size_t start = 0;
        // Splits on newlines and also takes the text after the last one: "a\nb" yields a and b,
        // while a trailing newline leaves one empty piece, which is skipped.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            ClientDefinedStorageInfo info;
            // Results are appended to whatever storages already holds; a record that fails to
            // parse is logged by the parser and skipped without failing the load.
            if (!line.empty() && split_client_defined_storage_record(line, info)) storages.push_back(std::move(info));
            start = end + 1;
        }
        if (!storages.empty())
            KS_LOG(KsLogLvl::Debug) << "CLient defined methods of access to the storage: " << storages.size();
        else
            KS_LOG(KsLogLvl::Debug) << storages.size() << " methods of access to client defined storage loaded";
        return true;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
        return false;
    }
}

// Example: {"id": 7, "method": {"s3": {"k": 1}}} gives type S3, id 7, and as data the serialized
// s3 object; {"id": 7, "method": {}} gives DefaultStorage with empty data.
bool split_client_defined_storage_record(const std::string& line, ClientDefinedStorageInfo& info) {
    try {
        boost::system::error_code ec;
        const boost::json::value value = boost::json::parse(line, ec);
        if (ec) {
            KS_LOG_FN(KsLogLvl::Error) << ": json parsing failed: " << ec.message();
            return false;
        }
        if (!value.is_object()) {
            KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object";
            return false;
        }
        const boost::json::object& record = value.get_object();
        const auto id = record.find("id");
        const auto method = record.find("method");
        if (id == record.end() || method == record.end()) {
            KS_LOG_FN(KsLogLvl::Error) << ": storage record format is invalid: " << line;
            return false;
        }
        if (!id->value().is_number()) {
            KS_LOG_FN(KsLogLvl::Error) << ": id is not a number: " << line;
            return false;
        }
        if (!method->value().is_object()) {
            KS_LOG_FN(KsLogLvl::Error) << ": method is not an object";
            return false;
        }
        // to_number throws when the number is not exactly representable as int32, for example 1.5,
        // and the catch below turns that into false.
        const auto storage_id = id->value().to_number<std::int32_t>();
        const boost::json::object& settings = method->value().get_object();
        if (settings.empty()) {
            info = {DefaultStorage, storage_id, {}};
            return true;
        }
        // Members are visited in object order, and the first local-directory or s3 key decides the
        // result; other keys are passed over.
        for (const auto& member : settings) {
            if (member.key() == "local-directory") {
                // A directory path: its text, not its JSON spelling.
                const std::string data = member.value().is_string()
                                             ? std::string(member.value().get_string())
                                             : without_double_quotes(boost::json::serialize(member.value()));
                info = {LocalDirectory, storage_id, data};
                return true;
            }
            if (member.key() == "s3") {
                info = {S3, storage_id, boost::json::serialize(member.value())};
                return true;
            }
        }
        // A non-empty method object without either known key is rejected.
        KS_LOG_FN(KsLogLvl::Error) << ": can't parse client defined storage json string: " << line;
        return false;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": boost::json: " << e.what() << ": " << line;
        return false;
    }
}

// Example: "s3:42@backup" matches s3, reads digits from index 3 to get id 42, finds '@' at index
// 5, and gives type S3 with name backup.
bool split_client_defined_archive_name(const std::string& text, ClientDefinedArchiveInfo& info) {
    struct Kind {
        const char* word;
        std::int32_t type;
    };
    static constexpr Kind kinds[] = {{"local-directory", LocalDirectory}, {"default", DefaultStorage}, {"s3", S3}};
    // Kinds are tried as prefixes in this order, and the first one that matches decides the
    // result, whether or not parsing then succeeds.
    for (const Kind& kind : kinds) {
        const std::string word = kind.word;
        if (text.compare(0, word.size(), word) != 0) continue;
        // One separator character after the word, then the decimal id.
        std::size_t position = word.size() + 1;
        // The character after the word is skipped whatever it is, so "s3" alone or "s3:" leaves no
        // room for an id and fails.
        if (position >= text.size()) return false;
        std::size_t digits_end = position;
        while (digits_end < text.size() && std::isdigit(static_cast<unsigned char>(text[digits_end]))) ++digits_end;
        if (digits_end == position) return false;
        const std::size_t at = text.find('@', digits_end);
        if (at == std::string::npos) return false;
        ClientDefinedArchiveInfo parsed;
        try {
            // std::stol throws out_of_range for digit runs too long for a long; because the result
            // is built in a local, info stays untouched on every failure.
            parsed.id = static_cast<std::int32_t>(std::stol(text.substr(position, digits_end - position)));
        } catch (const std::exception&) {
            return false;  // out of range
        }
        parsed.type = kind.type;
        parsed.name = text.substr(at + 1);
        if (parsed.name.empty()) return false;
        info = std::move(parsed);
        return true;
    }
    return false;
}

// Example: {"a": "s3:1@x", "b": ""} appends (S3, "x") and skips b; the id parsed from the name is
// not kept in items.
bool parse_json_of_client_defined_storage(const std::string& json, ClientDefinedArchiveItems& items) {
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
        for (const auto& member : value.get_object()) {
            // The key is only logged; serializing it and stripping the quotes gives its
            // JSON-escaped text.
            const std::string key = without_double_quotes(boost::json::serialize(boost::json::string(member.key())));
            // A string value serializes with its quotes, which are stripped before the name is
            // split; any other JSON value is split as its serialized text.
            const std::string text = without_double_quotes(boost::json::serialize(member.value()));
            KS_LOG(KsLogLvl::Debug) << "Key: " << key << ", value: " << text;
            if (text.empty()) continue;
            ClientDefinedArchiveInfo info;
            if (!split_client_defined_archive_name(text, info)) {
                KS_LOG_FN(KsLogLvl::Error) << ": wrong client defined storage type here: " << text;
                // Pairs appended before the failing value stay in items.
                return false;
            }
            items.emplace_back(info.type, info.name);
        }
        return true;
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception: " << e.what();
        return false;
    }
}

// An empty list is accepted; the check stops at the first kind that supported rejects.
bool client_defined_storage_prepare(const ClientDefinedStorageList& storages, const std::function<bool(int)>& supported) {
    for (const auto& storage : storages) {
        if (!supported(storage.type)) {
            KS_LOG(KsLogLvl::Info) << "The module doesn't support client defined storage type: " << storage.type << std::endl;
            return false;
        }
    }
    return true;
}

bool delete_from_client_defined_storage(const ClientDefinedArchiveItems& items) {
    KS_LOG(KsLogLvl::Warning) << "The module doesn't support deletion from client defined storage";
    for (const auto& [type, name] : items) KS_LOG(KsLogLvl::Warning) << "Type: " << type << " " << name;
    return true;
}

}  // namespace kestrel::module
