#pragma once
// A volume's serial number as the guest sees it, and the test whether a disk
// of the proxy VM carries it.
#include <string>

namespace kestrel::openstack {

/// The serial number a virtio-blk disk of volume `volume_id` carries: the
/// id's first 20 characters (the whole id when shorter).
[[nodiscard]] std::string get_serial_from_uuid(const std::string& volume_id);

/// Whether disk properties, as "udevadm info" prints them ("E: KEY=VALUE"
/// lines), make the disk the one of volume `volume_id`: its ID_SERIAL equals
/// the virtio-blk serial (get_serial_from_uuid), or its ID_SERIAL_SHORT equals
/// the whole id (virtio-scsi passes the serial whole). Exact comparisons of
/// these two properties only: a file-system UUID or label never counts.
[[nodiscard]] bool properties_name_volume(const std::string& properties, const std::string& volume_id);

/// Asks udevadm for the properties of disk `name` and sets `matches` to
/// whether they name volume `volume_id` (properties_name_volume). 0 answered;
/// 1 the query failed (udevadm does not know the disk, or the name or id
/// cannot be a device's), `matches` untouched then.
[[nodiscard]] int serial_number_matches_disk_name(const std::string& name, const std::string& volume_id,
                                                  bool& matches);

}  // namespace kestrel::openstack
