#pragma once
// A volume's serial number as the guest sees it, and the test whether a disk
// of the proxy VM carries it.
#include <string>

namespace kestrel::openstack {

/// The serial number the virtual disk of volume `volume_id` carries: the id's
/// first 20 characters (the whole id when shorter).
[[nodiscard]] std::string get_serial_from_uuid(const std::string& volume_id);

/// Asks udevadm for the properties of disk `name` and sets `matches` to whether
/// they contain `serial` literally. 0 answered; 1 the query failed (or the name
/// or serial cannot be a device's), `matches` untouched then.
[[nodiscard]] int serial_number_matches_disk_name(const std::string& name, const std::string& serial,
                                                  bool& matches);

}  // namespace kestrel::openstack
