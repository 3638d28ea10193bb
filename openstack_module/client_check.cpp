#include "openstack_module/ks_module_openstack.h"

bool KsModuleOpenstack::load_api_version(bool) { return false; }
int KsModuleOpenstack::check_client(const bool&) { return 2; }
