/*
 * Builds this module's default options record and classifies operations by their enum number.
 */
#include "framework/module_options.h"

#include "utils/kestrel_root.h"

namespace kestrel::module {

KsModuleOptions default_module_options() {
    KsModuleOptions opts;
    opts.incremental_supported = true;
    opts.differential_supported = true;
    opts.dedup_supported = true;
    opts.archiving_supported = true;
    opts.autonomous_supported = true;
    opts.exclusive_operation = true;
    opts.restriction_list_path = kestrel::root_path("etc/kestrel_restriction.list.openstack");
    return opts;
}

// Relies on operations 9 to 14 being contiguous: Backup through ApplyReplica, including the list
// and replica kinds.
bool is_task_operation(KsModuleOperations op) { return op >= Backup && op <= ApplyReplica; }

}  // namespace kestrel::module
