#include "openstack_module/ks_module_openstack.h"

#include "utils/version.h"

KsModuleOpenstack::KsModuleOpenstack(const KsModuleOptions& opts) : KsModuleUniversal(opts) {}
KsModuleOpenstack::~KsModuleOpenstack() = default;

bool KsModuleOpenstack::prepare_resource_before_backup(const bool&) { return false; }
bool KsModuleOpenstack::release_resource_after_backup() { return true; }
bool KsModuleOpenstack::load_module_config() { return false; }
void KsModuleOpenstack::usage_custom() {}
int KsModuleOpenstack::check_client(const bool&) { return 1; }
std::string KsModuleOpenstack::get_full_module_version() { return kestrel::version_current_string; }
int KsModuleOpenstack::list_header_labels() { return 1; }
int KsModuleOpenstack::list_all_resources() { return 1; }
int KsModuleOpenstack::list_all_resources_with_header_labels() { return 1; }
bool KsModuleOpenstack::resource_exists() { return false; }
bool KsModuleOpenstack::before_restore() { return false; }
bool KsModuleOpenstack::after_restore() { return false; }
bool KsModuleOpenstack::after_restore_last_file() { return false; }
bool KsModuleOpenstack::deployment(const bool&) { return false; }
void KsModuleOpenstack::autonomous_options() {}
void KsModuleOpenstack::make_archiving() {}
