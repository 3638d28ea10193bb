#pragma once
// Boost.Serialization of the records kept in the VM configuration files.
//
// The member order and class versions below are the file format: backups
// written by one build are restored by another, so never reorder members,
// and add a member only behind a new class version (as server_conf did for
// key_fingerprint and server_group_id).
#include <typeinfo>

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/throw_exception.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "records/root_disk_image.h"
#include "records/server_conf.h"
#include "records/vm_address.h"
#include "records/volume.h"
#include "records/volume_attachment.h"
#include "records/volume_image_metadata.h"

namespace kestrel::archive_detail {

/// Refuses, when loading, a class version newer than this build writes: the
/// library does not check it, and a newer layout read as the current one
/// would silently shift every later member.
template <class Record, class Archive>
void check_known_version(const unsigned int version) {
    if (Archive::is_loading::value && version > boost::serialization::version<Record>::value)
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::unsupported_class_version, typeid(Record).name()));
}

}  // namespace kestrel::archive_detail

namespace boost::serialization {

/// Member order of a vm_address in the files; stores the class version into `version`.
template <class Archive>
void serialize(Archive& ar, vm_address& r, const unsigned int version) {
    kestrel::archive_detail::check_known_version<vm_address, Archive>(version);
    ar & r.ip_version;
    ar & r.address;
    ar & r.type;
    ar & r.mac_address;
    r.version = version;
}

/// Member order of a volume_attachment in the files; stores the class version.
template <class Archive>
void serialize(Archive& ar, volume_attachment& r, const unsigned int version) {
    kestrel::archive_detail::check_known_version<volume_attachment, Archive>(version);
    ar & r.attachment_id;
    ar & r.host_name;
    ar & r.device;
    r.version = version;
}

/// Member order of a volume_image_metadata in the files; stores the class version.
template <class Archive>
void serialize(Archive& ar, volume_image_metadata& r, const unsigned int version) {
    kestrel::archive_detail::check_known_version<volume_image_metadata, Archive>(version);
    ar & r.image_type;
    ar & r.distro;
    ar & r.hw_vif_model;
    ar & r.hw_qemu_guest_agent;
    ar & r.hw_disk_bus;
    ar & r.hw_scsi_model;
    ar & r.image_id;
    ar & r.image_name;
    ar & r.checksum;
    ar & r.container_format;
    ar & r.disk_format;
    ar & r.min_disk;
    ar & r.min_ram;
    ar & r.size;
    r.version = version;
}

/// Member order of a volume in the files; stores the class version.
template <class Archive>
void serialize(Archive& ar, volume& r, const unsigned int version) {
    kestrel::archive_detail::check_known_version<volume, Archive>(version);
    ar & r.id;
    ar & r.status;
    ar & r.size;
    ar & r.availability_zone;
    ar & r.name;
    ar & r.description;
    ar & r.volume_type;
    ar & r.snapshot_id;
    ar & r.source_volid;
    ar & r.metadata;
    ar & r.user_id;
    ar & r.bootable;
    ar & r.encrypted;
    ar & r.replication_status;
    ar & r.consistencygroup_id;
    ar & r.multiattach;
    ar & r.attachments;
    ar & r.tenant_id;
    ar & r.image_metadata;
    ar & r.proxy_device;
    r.version = version;
}

/// Member order of a server_conf in the files. key_fingerprint (class
/// version 1) and server_group_id (version 2) follow key_name, and
/// disks_taken (version 3) comes last, so older files simply lack them. Stores the class version into `version`.
template <class Archive>
void serialize(Archive& ar, server_conf& r, const unsigned int version) {
    kestrel::archive_detail::check_known_version<server_conf, Archive>(version);
    ar & r.id;
    ar & r.name;
    ar & r.status;
    ar & r.tenant_id;
    ar & r.user_id;
    ar & r.metadata;
    ar & r.host_id;
    ar & r.image_id;
    ar & r.flavor_id;
    ar & r.network_name;
    ar & r.addresses;
    ar & r.access_ipv4;
    ar & r.access_ipv6;
    ar & r.disk_config;
    ar & r.availability_zone;
    ar & r.config_drive;
    ar & r.key_name;
    if (version >= 1) ar & r.key_fingerprint;
    if (version >= 2) ar & r.server_group_id;
    ar & r.security_groups;
    ar & r.host;
    ar & r.instance_name;
    ar & r.hypervisor_hostname;
    ar & r.hypervisor_type;
    ar & r.hypervisor_ip;
    ar & r.attached_volumes;
    if (version >= 3) ar & r.disks_taken;
    r.version = version;
}

/// Member order of a root_disk_image in the files. virtual_size (class
/// version 1) comes last, so older files simply lack it. Stores the class
/// version.
template <class Archive>
void serialize(Archive& ar, root_disk_image& r, const unsigned int version) {
    kestrel::archive_detail::check_known_version<root_disk_image, Archive>(version);
    ar & r.image_id;
    ar & r.source_image_id;
    ar & r.name;
    ar & r.disk_format;
    ar & r.container_format;
    ar & r.min_disk;
    ar & r.min_ram;
    ar & r.size;
    ar & r.os_hash_algo;
    ar & r.os_hash_value;
    ar & r.checksum;
    ar & r.root_device;
    ar & r.properties;
    if (version >= 1) ar & r.virtual_size;
    r.version = version;
}

}  // namespace boost::serialization

// Spelled out although they are the library's defaults: the file format
// depends on each record carrying class information and never being tracked.
BOOST_CLASS_IMPLEMENTATION(server_conf, boost::serialization::object_class_info)
BOOST_CLASS_IMPLEMENTATION(volume, boost::serialization::object_class_info)
BOOST_CLASS_IMPLEMENTATION(vm_address, boost::serialization::object_class_info)
BOOST_CLASS_IMPLEMENTATION(volume_attachment, boost::serialization::object_class_info)
BOOST_CLASS_IMPLEMENTATION(volume_image_metadata, boost::serialization::object_class_info)
BOOST_CLASS_IMPLEMENTATION(root_disk_image, boost::serialization::object_class_info)
BOOST_CLASS_TRACKING(server_conf, boost::serialization::track_selectively)
BOOST_CLASS_TRACKING(volume, boost::serialization::track_selectively)
BOOST_CLASS_TRACKING(vm_address, boost::serialization::track_selectively)
BOOST_CLASS_TRACKING(volume_attachment, boost::serialization::track_selectively)
BOOST_CLASS_TRACKING(volume_image_metadata, boost::serialization::track_selectively)
BOOST_CLASS_TRACKING(root_disk_image, boost::serialization::track_selectively)

BOOST_CLASS_VERSION(server_conf, 3)
BOOST_CLASS_VERSION(volume, 0)
BOOST_CLASS_VERSION(vm_address, 0)
BOOST_CLASS_VERSION(volume_attachment, 0)
BOOST_CLASS_VERSION(volume_image_metadata, 0)
BOOST_CLASS_VERSION(root_disk_image, 1)
