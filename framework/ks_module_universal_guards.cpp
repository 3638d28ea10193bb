// Members of KsModuleUniversal that forward to the guard pieces: task files,
// resource lock, local restrictions, configuration upgrade, client-defined
// storage and signals.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "framework/client_storage.h"
#include "framework/config_merge.h"
#include "framework/esign.h"
#include "framework/ks_module_universal.h"
#include "framework/local_restrictions.h"
#include "framework/task_params.h"
#include "framework/task_secret.h"
#include "logging/ks_log.h"
#include "utils/process.h"

// ---- task parameters, specials, task secret ----

std::string KsModuleUniversal::get_task_secret() { return kestrel::module::get_task_secret(options.task_id); }

bool KsModuleUniversal::load_specials(const std::string& id) {
    kestrel::module::ModuleSpecials specials;
    const bool loaded = kestrel::module::load_specials(options.task_id, id, specials);
    // The task's specials replace the members even when the load reports failure, so a failed load
    // still overwrites any specials held before.
    module_specials = std::move(specials.values);
    module_specials_text = std::move(specials.text);
    return loaded;
}

bool KsModuleUniversal::find_special_param(const std::string& name, std::string& value) const {
    // Looks in special_params, the special parameters split from the command line by
    // parce_param_string, not in module_specials loaded from the task.
    return kestrel::module::find_special_param(special_params, name, value);
}

bool KsModuleUniversal::has_special_param_passed_from_client(const std::string& name) const {
    return kestrel::module::has_special_param_passed_from_client(special_params, name);
}

// ---- resource lock and local restrictions ----

bool KsModuleUniversal::reassign_resource_locker(const std::string& resource) {
    // The new lock is keyed by the module name as well as the resource, so two modules locking the
    // same resource name get different locks.
    return kestrel::module::reassign_resource_locker(options.module_name, resource, resource_lock);
}

bool KsModuleUniversal::try_lock_resource(std::shared_ptr<void>& holder) {
    // The holder is cleared first, so on a false return the caller holds nothing through it,
    // whatever it held before.
    holder.reset();
    if (!resource_lock.try_lock()) return false;
    // accept_ownership makes the scoped lock adopt the lock that try_lock just took instead of
    // locking a second time; the lock is released when the last copy of holder is dropped.
    holder = std::make_shared<kestrel::module::resource_file_scoped_lock>(resource_lock,
                                                                          boost::interprocess::accept_ownership);
    return true;
}

std::vector<std::string> KsModuleUniversal::read_local_restrictions() const {
    return kestrel::module::read_local_restrictions(options.restriction_list_path);
}

bool KsModuleUniversal::check_local_restrictions() const {
    // The restrictions file is read again on every call, so a missing or unreadable file gives an
    // empty list to the check.
    return kestrel::module::check_local_restrictions(read_local_restrictions(), options.resource);
}

// ---- configuration upgrade ----

bool KsModuleUniversal::upgrade_config() {
    // The policy binds the three virtual hooks through this, so a module's overrides decide key
    // presence, conflict resolution and which names count as configuration keys during the merge.
    const kestrel::module::ConfigMergePolicy policy{
        [this](const std::string& name) { return get_config_option_presence_type(name); },
        [this](const std::string& name, const std::string& value) {
            return resolve_config_option_merge_conflict(name, value);
        },
        [this](const std::string& name) { return is_config_option(name); }};
    return kestrel::module::upgrade_config(options.update_config, policy);
}

// Because no name counts as a configuration key here, a module that does not override this leaves
// the merge without any known keys.
bool KsModuleUniversal::is_config_option(const std::string& /*name*/) const { return false; }

ConfigOptionPresenceType KsModuleUniversal::get_config_option_presence_type(const std::string& name) {
    return kestrel::module::base_config_option_presence_type(name);
}

std::string KsModuleUniversal::resolve_config_option_merge_conflict(const std::string& name,
                                                                    const std::string& value) {
    return kestrel::module::base_resolve_config_option_merge_conflict(name, value);
}

// ---- client-defined storage and signatures ----

bool KsModuleUniversal::load_client_defined_storages() {
    return kestrel::module::load_client_defined_storages(options.task_id, client_defined_storages);
}

bool KsModuleUniversal::client_defined_storage_prepare() {
    // Each storage's kind is checked through the virtual slot 18, whose base version rejects every
    // kind, so a module must override it to accept a storage.
    return kestrel::module::client_defined_storage_prepare(
        client_defined_storages, [this](int type) { return check_supported_client_defined_storage(type); });
}

bool KsModuleUniversal::parse_json_of_client_defined_storage(const std::string& json, ClientDefinedItems& items) {
    return kestrel::module::parse_json_of_client_defined_storage(json, items);
}

// A copy by contract: modules override this signature.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool KsModuleUniversal::delete_from_client_defined_storage(ClientDefinedItems items) {
    return kestrel::module::delete_from_client_defined_storage(items);
}

bool KsModuleUniversal::verify_in_client_defined_storage() {
    // The request is built from the --esign text, task, key file, hash and meta file options as
    // they stand when the verification is called.
    const kestrel::module::EsignRequest request{options.esign, options.task_id, options.key_file, options.sign_hash,
                                                options.meta_file};
    // The verification report goes to standard output, and the JSON is split through the virtual
    // parse_esign_json, so a module's override of the format applies.
    return kestrel::module::verify_in_client_defined_storage(
        request, std::cout,
        [this](const std::string& json, std::string& archive_name, std::string& archive_sign,
               std::string& snapshot_sign) { return parse_esign_json(json, archive_name, archive_sign, snapshot_sign); });
}

bool KsModuleUniversal::parse_esign_json(const std::string& json, std::string& archive_name,
                                         std::string& archive_sign, std::string& snapshot_sign) {
    return kestrel::module::parse_esign_json(json, archive_name, archive_sign, snapshot_sign);
}

// ---- signals ----

void KsModuleUniversal::install_signal_handler() {
    // Both callbacks capture this and reach the virtual overrides, so the signal thread runs the
    // module's clean-up and asks the module for the objects it left.
    signal_handler =
        KsModuleSignalHandler::init({[this] { handle_shutdown_signal(); }, [this] { return objects_left(); }});
}

bool KsModuleUniversal::send_signal_to_ksfd(int signal) {
    // A zero ksfd_pid means no archiver process is recorded, so no signal is sent.
    if (ksfd_pid == 0) return false;
    return ks_utils_common::send_signal(ksfd_pid, signal);
}

void KsModuleUniversal::set_to_pause() {
    KS_LOG(KsLogLvl::Info) << "Module pid: " << ::getpid() << " put on pause" << std::endl;
    // The calling thread then polls once a second until continue_working clears the flag from
    // another thread, so resuming can take up to one second.
    paused = true;
    while (is_paused()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

bool KsModuleUniversal::is_paused() const { return paused; }

void KsModuleUniversal::continue_working() {
    KS_LOG(KsLogLvl::Info) << "Module pid: " << ::getpid() << " continue working" << std::endl;
    // Clearing the atomic flag ends the wait in set_to_pause at its next one-second check.
    paused = false;
}
