#include "openstack_module/ks_module_openstack.h"

bool KsModuleOpenstack::load_module_config() { return false; }
