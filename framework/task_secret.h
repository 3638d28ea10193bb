#pragma once
// Task files the client agent writes into the tasks directory before it starts
// the module. The module only reads them.
#include <string>

namespace kestrel::module {

/// "<root>/var/tasks/" (with its trailing slash).
[[nodiscard]] std::string tasks_directory();
/// "<root>/var/tasks//task_secret_" + id (the doubled slash is part of the name).
[[nodiscard]] std::string task_secret_path(const std::string& id);
/// "<root>/var/tasks/module_specials_" + id.
[[nodiscard]] std::string module_specials_path(const std::string& id);
/// "<root>/var/tasks/" + id + ".client_defined_storages".
[[nodiscard]] std::string client_defined_storages_path(const std::string& id);

/// The task secret path of `task_id`; logs "Task ID is empty" for an empty id
/// and still returns the path.
[[nodiscard]] std::string get_task_secret(const std::string& task_id);

enum class TaskSecretStatus { Ok, Missing, Unreadable, Empty };

/// Reads the first line of the task secret file at `path` into `secret`.
/// No messages: the callers report each status their own way.
[[nodiscard]] TaskSecretStatus read_task_secret(const std::string& path, std::string& secret);

/// The whole content of a file; false when it cannot be opened or read.
[[nodiscard]] bool read_whole_file(const std::string& path, std::string& content, bool& opened);

}  // namespace kestrel::module
