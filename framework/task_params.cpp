/*
 * Loads the encrypted module specials of a task and looks up special parameters in a name-to-value
 * map. load_specials picks the task id, reads the task secret from its file and only then looks
 * for the specials file. It decrypts that file with camellia256_ctr, using the key make_cipher_key
 * derives from the secret and the given counter. The decrypted text, cut at its first zero byte,
 * is parsed into a string map. Any exception thrown on the way, filesystem errors included, is
 * logged and turned into false.
 */
#include "framework/task_params.h"

#include <filesystem>

#include "framework/ctr_cipher.h"
#include "framework/guard_settings.h"
#include "framework/task_secret.h"
#include "logging/ks_log.h"
#include "utils/json_string_map.h"

namespace kestrel::module {

bool find_special_param(const SpecialParams& params, const std::string& name, std::string& value) {
    const auto it = params.find(name);
    if (it == params.end()) return false;
    value = it->second;
    // A present but empty entry still overwrites `value` with the empty string before this returns
    // false; has_special_param_passed_from_client is what tells that case from absence.
    return !value.empty();
}

bool has_special_param_passed_from_client(const SpecialParams& params, const std::string& name) {
    return params.count(name) != 0;
}

bool load_specials(const std::string& task_id, const std::string& id, ModuleSpecials& specials) {
    // The guard settings are loaded again on every call just to take specials_counter; a caller
    // that already holds the counter can use the four-argument overload.
    return load_specials(task_id, id, GuardSettings::load().specials_counter, specials);
}

bool load_specials(const std::string& task_id, const std::string& id, const std::string& counter,
                   ModuleSpecials& specials) {
    try {
        std::string chosen_id;
        std::string secret_path;
        // For a non-empty id, get_task_secret and task_secret_path give the same path, so the
        // branches differ only in which id wins.
        if (!task_id.empty()) {
            chosen_id = task_id;
            secret_path = get_task_secret(task_id);
        } else if (!id.empty()) {
            chosen_id = id;
            secret_path = task_secret_path(id);
        } else {
            // `specials` is left exactly as the caller passed it.
            return true;
        }
        KS_LOG(KsLogLvl::Debug) << "Check module specials: " << secret_path;

        std::string secret;
        switch (read_task_secret(secret_path, secret)) {
            // A missing secret fails without a log line, unlike the other two failures.
            case TaskSecretStatus::Missing:
                return false;
            case TaskSecretStatus::Unreadable:
                KS_LOG_FN(KsLogLvl::Error) << ": can't open task secret file: " << secret_path;
                return false;
            case TaskSecretStatus::Empty:
                KS_LOG_FN(KsLogLvl::Error) << ": task secret is empty";
                return false;
            case TaskSecretStatus::Ok:
                break;
        }

        const std::string specials_path = module_specials_path(chosen_id);
        // This check comes after the secret is read, so a task without a secret fails even when it
        // has no specials file. This overload of exists throws on error, and the catch below
        // reports it.
        if (!std::filesystem::exists(specials_path)) return true;

        std::string encrypted;
        bool opened = false;
        // `opened` is set before any read, so the message can tell a file that would not open from
        // one whose read failed.
        if (!read_whole_file(specials_path, encrypted, opened)) {
            if (!opened)
                KS_LOG_FN(KsLogLvl::Error) << ": can't open module specials: " << specials_path;
            else
                KS_LOG_FN(KsLogLvl::Error) << ": read error of: " << specials_path;
            return false;
        }

        std::string plain;
        std::string error;
        if (!camellia256_ctr(make_cipher_key(secret), counter, encrypted, plain, error)) {
            KS_LOG_FN(KsLogLvl::Error) << ": " << error;
            return false;
        }
        // A decrypted "{\"a\":\"b\"}" followed by zero padding keeps just those 9 JSON characters.
        specials.text = text_until_nul(plain);
        specials.values = kestrel_common::parse_json_string_map(specials.text);
        if (specials.values.empty())
            KS_LOG_FN(KsLogLvl::Debug) << ": no module specials";
        else
            KS_LOG(KsLogLvl::Debug) << "Module specials exists: " << specials.values.size();
        return true;
    } catch (const std::exception& e) {
        // filesystem_error included
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
        return false;
    }
}

}  // namespace kestrel::module
