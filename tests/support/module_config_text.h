#pragma once
// The module's configuration file for the connection settings `c` (as the
// fake cloud's make_conf() gives them), written the way an operator does:
// one "key value" line per setting.
#include <string>

#include "openstack_api/conf.h"

namespace kestrel_test {

inline std::string module_config_text(const conf& c) {
    std::string text = "identity_url " + c.identity_url + "\ncompute_url " + c.compute_url + "\nvolume_url " +
                       c.volume_url + "\nproject_id " + c.project_id + "\nusername " + c.username + "\npassword " +
                       c.password + "\n";
    if (!c.admin_name.empty()) text += "admin_name " + c.admin_name + "\nadmin_password " + c.admin_password + "\n";
    return text + "domain " + c.domain + "\ntimeout " + std::to_string(c.timeout) + "\nkestrel-vm-id " +
           c.kestrel_vm_id + "\n";
}

}  // namespace kestrel_test
