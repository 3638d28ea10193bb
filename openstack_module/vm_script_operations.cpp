// The module's names for the two ways of running a script inside the VM, so
// that their messages begin with the module's own signatures.
#include "openstack_module/guest_agent.h"
#include "openstack_module/ks_module_openstack.h"
#include "openstack_module/ssh_runner.h"

int KsModuleOpenstack::run_script_inside_vm(const std::string& hypervisor_address, const std::string& instance_name,
                                            const std::string& script, std::string& arguments, unsigned& timeout) {
    return kestrel::openstack::run_script_inside_vm(__PRETTY_FUNCTION__, config, hypervisor_address, instance_name,
                                                    script, arguments, timeout);
}

int KsModuleOpenstack::run_script_inside_vm_ssh(const std::string& address, const std::string& script,
                                                std::string& arguments, unsigned& timeout) {
    return kestrel::openstack::run_script_inside_vm_ssh(__PRETTY_FUNCTION__, config, address, script, arguments,
                                                        timeout);
}
