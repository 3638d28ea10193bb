#pragma once
// Whether the proxy VM's own LVM would take up the guest volume groups on the
// disks the module attaches: scan them and activate their logical volumes,
// whose device-mapper devices then hold the disks (and a guest group named
// like one of the proxy's clashes with it).
#include <string>

namespace kestrel::openstack {

/// The line that keeps LVM to the proxy's own system disk, for the devices
/// section of lvm.conf.
inline constexpr const char* lvm_filter_line = R"(global_filter = [ "a|^/dev/vda|", "r|.*|" ])";

/// Reads lvm.conf text (sections, comments, multi-line lists) and tells
/// whether LVM would activate volume groups found on an attached disk
/// (/dev/vdb or /dev/sdb): false when devices/use_devicesfile is 1,
/// activation/auto_activation_volume_list is an empty list, or the
/// devices/global_filter and devices/filter reject both names (first
/// matching pattern decides; no match accepts). `scanned` receives the
/// first name LVM would take.
[[nodiscard]] bool lvm_would_activate(const std::string& text, std::string& scanned);

/// Warns (with the filter line to add) when the LVM configuration at `path`
/// would activate attached disks; silent when there is no such file.
void warn_about_lvm_activation(const std::string& path);

}  // namespace kestrel::openstack
