#include <iostream>

#include "openstack_module/ks_module_openstack.h"

int kestrel::openstack::list_header_labels() {
    std::cout << "ID|Name|Status" << std::endl;
    return 0;
}

int KsModuleOpenstack::list_header_labels() { return kestrel::openstack::list_header_labels(); }
int KsModuleOpenstack::list_all_resources() { return list_all_resources(false); }
int KsModuleOpenstack::list_all_resources_with_header_labels() { return list_all_resources(true); }
int KsModuleOpenstack::list_all_resources(bool) { return 2; }
int KsModuleOpenstack::check_resource(const std::string&) { return 2; }
bool KsModuleOpenstack::resource_exists() { return false; }
void KsModuleOpenstack::autonomous_options() {}
void KsModuleOpenstack::usage_custom() {}
