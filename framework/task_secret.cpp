/*
 * Builds the paths of the task files under the root's "var/tasks/" directory and reads them. A
 * task secret is the first line of its file; other files are read whole into a string.
 */
#include "framework/task_secret.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "logging/ks_log.h"
#include "utils/kestrel_root.h"

namespace kestrel::module {

std::string tasks_directory() { return kestrel::root_path("var/tasks/"); }

std::string task_secret_path(const std::string& id) { return tasks_directory() + "/task_secret_" + id; }

std::string module_specials_path(const std::string& id) { return tasks_directory() + "module_specials_" + id; }

std::string client_defined_storages_path(const std::string& id) {
    return tasks_directory() + id + ".client_defined_storages";
}

std::string get_task_secret(const std::string& task_id) {
    if (task_id.empty()) {
        KS_LOG(KsLogLvl::Error) << "Task ID is empty";
    }
    return task_secret_path(task_id);
}

TaskSecretStatus read_task_secret(const std::string& path, std::string& secret) {
    std::error_code ec;
    // With the error_code overload, a failure while checking counts as Missing instead of
    // throwing.
    if (!std::filesystem::exists(path, ec)) return TaskSecretStatus::Missing;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return TaskSecretStatus::Unreadable;
    std::string line;
    // getline stops at the first '\n', so a file holding "abc\ndef" gives the secret "abc". A '\r'
    // before the newline stays part of the secret.
    std::getline(file, line);
    // An empty first line is Empty, even when later lines hold text.
    if (line.empty()) return TaskSecretStatus::Empty;
    secret = std::move(line);
    return TaskSecretStatus::Ok;
}

bool read_whole_file(const std::string& path, std::string& content, bool& opened) {
    std::ifstream file(path, std::ios::binary);
    opened = file.is_open();
    if (!opened) return false;
    try {
        std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // `content` is assigned only on success, so every failure leaves the caller's string
        // unchanged.
        if (file.bad()) return false;
        content = std::move(data);
        return true;
    } catch (const std::exception&) {
        return false;  // e.g. a directory: the read itself fails
    }
}

}  // namespace kestrel::module
