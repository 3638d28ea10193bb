// Members of KsModuleUniversal that forward to the guard pieces: task files,
// resource lock, local restrictions, configuration upgrade, client-defined
// storage and signals. Each TODO(guards) marks a call site that the guard
// library replaces; until then the base behaviour below applies.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "framework/ks_module_universal.h"
#include "logging/ks_log.h"
#include "utils/kestrel_root.h"
#include "utils/process.h"

// ---- task parameters, specials, task secret ----

std::string KsModuleUniversal::get_task_secret() {
    if (options.task_id.empty()) {
        KS_LOG(KsLogLvl::Error) << "Task ID is empty";
    }
    return kestrel::root_path("var/tasks/") + "/task_secret_" + options.task_id;
}

bool KsModuleUniversal::load_specials(const std::string& id) {
    // TODO(guards): load and decrypt the module specials of the task.
    (void)id;
    return true;
}

bool KsModuleUniversal::find_special_param(const std::string& name, std::string& value) const {
    auto it = special_params.find(name);
    if (it == special_params.end()) return false;
    value = it->second;
    return !value.empty();
}

bool KsModuleUniversal::has_special_param_passed_from_client(const std::string& name) const {
    return special_params.count(name) > 0;
}

// ---- resource lock and local restrictions ----

bool KsModuleUniversal::reassign_resource_locker(const std::string& resource) {
    // TODO(guards): build resource_file_lock(module, resource) and swap it into resource_lock.
    (void)resource;
    return true;
}

bool KsModuleUniversal::try_lock_resource(std::shared_ptr<void>& holder) {
    // TODO(guards): resource_lock.try_lock(); on success holder adopts it
    // (e.g. std::make_shared<resource_file_scoped_lock>(resource_lock, adopt)).
    holder.reset();
    return true;
}

std::vector<std::string> KsModuleUniversal::read_local_restrictions() const {
    // TODO(guards): read options.restriction_list_path.
    return {};
}

bool KsModuleUniversal::check_local_restrictions() const {
    // TODO(guards)
    return true;
}

// ---- configuration upgrade ----

bool KsModuleUniversal::upgrade_config() {
    // TODO(guards): merge the three files of options.update_config.
    return false;
}

ConfigOptionPresenceType KsModuleUniversal::get_config_option_presence_type(const std::string& /*name*/) {
    return Mandatory;
}

std::string KsModuleUniversal::resolve_config_option_merge_conflict(const std::string& /*name*/,
                                                                    const std::string& value) {
    return value;
}

// ---- client-defined storage and signatures ----

bool KsModuleUniversal::load_client_defined_storages() {
    // TODO(guards): read the task's storages file into client_defined_storages.
    return true;
}

bool KsModuleUniversal::client_defined_storage_prepare() {
    // TODO(guards)
    return client_defined_storages.empty();
}

bool KsModuleUniversal::parse_json_of_client_defined_storage(const std::string& /*json*/, ClientDefinedItems& items) {
    // TODO(guards)
    items.clear();
    return false;
}

bool KsModuleUniversal::delete_from_client_defined_storage(ClientDefinedItems items) {
    KS_LOG(KsLogLvl::Warning) << "The module doesn't support deletion from client defined storage";
    for (const auto& [type, name] : items) {
        KS_LOG(KsLogLvl::Warning) << "Type: " << type << " " << name;
    }
    return true;
}

bool KsModuleUniversal::verify_in_client_defined_storage() {
    // TODO(guards)
    return false;
}

bool KsModuleUniversal::parse_esign_json(const std::string& /*json*/, std::string& /*archive_name*/,
                                         std::string& /*archive_sign*/, std::string& /*snapshot_sign*/) {
    // TODO(guards)
    return false;
}

// ---- signals ----

void KsModuleUniversal::install_signal_handler() {
    // TODO(guards): signal_handler.reset(KsModuleSignalHandler::init(this).release());
}

bool KsModuleUniversal::send_signal_to_ksfd(int signal) {
    if (ksfd_pid == 0) return false;
    return ks_utils_common::send_signal(ksfd_pid, signal);
}

void KsModuleUniversal::set_to_pause() {
    KS_LOG(KsLogLvl::Info) << "Module pid: " << ::getpid() << " put on pause";
    paused = true;
    while (is_paused()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

bool KsModuleUniversal::is_paused() const { return paused; }

void KsModuleUniversal::continue_working() {
    KS_LOG(KsLogLvl::Info) << "Module pid: " << ::getpid() << " continue working";
    paused = false;
}
