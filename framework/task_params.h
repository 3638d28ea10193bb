#pragma once
// Special parameters of a task and the module specials the client agent
// passes in an encrypted task file.
#include <map>
#include <string>

namespace kestrel::module {

using SpecialParams = std::map<std::string, std::string>;

/// Copies the value of `name` into `value` when present; true when that value
/// is non-empty. `value` is left alone when `name` is absent.
[[nodiscard]] bool find_special_param(const SpecialParams& params, const std::string& name, std::string& value);
/// Whether the client passed `name` at all (an empty value counts).
[[nodiscard]] bool has_special_param_passed_from_client(const SpecialParams& params, const std::string& name);

/// The decoded module specials of a task.
struct ModuleSpecials {
    std::map<std::string, std::string> values;
    std::string text;  // the decrypted JSON text, up to its first zero byte
};

/// Loads the module specials of the task: the task id is `task_id` when it is
/// non-empty, otherwise `id`; with neither there is nothing to load (true).
/// False when the task secret is missing, unreadable or empty, or the specials
/// file cannot be read. A specials file that does not decrypt to a JSON object
/// leaves `specials` empty and still gives true. `counter` is the 16-byte
/// initial counter block.
[[nodiscard]] bool load_specials(const std::string& task_id, const std::string& id, const std::string& counter,
                                 ModuleSpecials& specials);
/// The same with the counter of the installation's guard settings.
[[nodiscard]] bool load_specials(const std::string& task_id, const std::string& id, ModuleSpecials& specials);

}  // namespace kestrel::module
