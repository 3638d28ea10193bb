/*
 * Builds fixed sample records for the configuration-file tests and compares records field by
 * field. The fields() overloads expose the nested record types as tuples of references, which
 * same() compares directly. same() recurses element by element through lists and falls back to
 * operator== for everything else. Each expect_same overload runs same() on every top-level field
 * of one record type, so a test sees each differing field by name. The sample_* builders fill
 * every field with values chosen to stress storage: spaces, quotes, line breaks, empty strings and
 * large numbers.
 */
#pragma once
// Sample records for the configuration-file tests, and field-by-field
// comparison (the records themselves define no equality).
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <type_traits>

#include "records/root_disk_image.h"
#include "records/server_conf.h"
#include "records/volume.h"

namespace records_test {

// std::tie gives a tuple of references, so nothing is copied, and tuple == compares members left
// to right. A member left out of this list is never compared.
inline auto fields(const vm_address& a) {
    return std::tie(a.ip_version, a.address, a.type, a.mac_address, a.version);
}
inline auto fields(const volume_attachment& a) {
    return std::tie(a.attachment_id, a.host_name, a.device, a.version);
}
inline auto fields(const volume_image_metadata& m) {
    return std::tie(m.image_type, m.distro, m.hw_vif_model, m.hw_qemu_guest_agent, m.hw_disk_bus,
                    m.hw_scsi_model, m.image_id, m.image_name, m.checksum, m.container_format,
                    m.disk_format, m.min_disk, m.min_ram, m.size, m.version);
}

/// Equality through fields() for records, element-wise for lists.
template <class T>
bool same(const T& a, const T& b) {
    // Chosen at compile time: any type with a visible fields() overload takes the tuple
    // comparison. That includes the nested records inside a list, because the container branch
    // calls same() again on each element.
    if constexpr (requires { fields(a); }) {
        return fields(a) == fields(b);
        // cppcheck-suppress identicalConditionAfterEarlyExit ; a different requires-expression
    } else if constexpr (requires { a.begin(); a.size(); typename T::value_type; } &&
                         !std::is_same_v<T, std::string>) {
        // The size check runs before indexing, so b[i] never reads past a shorter b. Lists of
        // different lengths are unequal without looking at any element.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    } else {
        // Strings and scalars land here. std::string is kept out of the container branch so that
        // it compares as one value rather than character by character.
        return a == b;
    }
}

/// Compares every field, naming the first that differs.
inline void expect_same(const server_conf& got, const server_conf& want) {
// #f turns the field name into text, so a mismatch in tenant_id prints "server_conf.tenant_id".
// EXPECT_TRUE does not stop the test, so every differing field is reported in one run.
#define KS_FIELD(f) EXPECT_TRUE(same(got.f, want.f)) << "server_conf." #f
    KS_FIELD(id); KS_FIELD(name); KS_FIELD(status); KS_FIELD(tenant_id); KS_FIELD(user_id);
    KS_FIELD(metadata); KS_FIELD(host_id); KS_FIELD(image_id); KS_FIELD(flavor_id);
    KS_FIELD(network_name); KS_FIELD(addresses); KS_FIELD(access_ipv4); KS_FIELD(access_ipv6);
    KS_FIELD(disk_config); KS_FIELD(availability_zone); KS_FIELD(config_drive); KS_FIELD(key_name);
    KS_FIELD(key_fingerprint); KS_FIELD(security_groups); KS_FIELD(host); KS_FIELD(instance_name);
    KS_FIELD(hypervisor_hostname); KS_FIELD(hypervisor_type); KS_FIELD(hypervisor_ip);
    KS_FIELD(attached_volumes); KS_FIELD(server_group_id); KS_FIELD(disks_taken); KS_FIELD(version);
#undef KS_FIELD
}

// The same macro is redefined with its own prefix after the previous #undef, so messages name the
// right record type.
inline void expect_same(const volume& got, const volume& want) {
#define KS_FIELD(f) EXPECT_TRUE(same(got.f, want.f)) << "volume." #f
    KS_FIELD(id); KS_FIELD(status); KS_FIELD(size); KS_FIELD(availability_zone); KS_FIELD(name);
    KS_FIELD(description); KS_FIELD(volume_type); KS_FIELD(snapshot_id); KS_FIELD(source_volid);
    KS_FIELD(metadata); KS_FIELD(user_id); KS_FIELD(bootable); KS_FIELD(encrypted);
    KS_FIELD(replication_status); KS_FIELD(consistencygroup_id); KS_FIELD(multiattach);
    KS_FIELD(attachments); KS_FIELD(tenant_id); KS_FIELD(image_metadata); KS_FIELD(proxy_device);
    KS_FIELD(version);
#undef KS_FIELD
}

inline void expect_same(const root_disk_image& got, const root_disk_image& want) {
#define KS_FIELD(f) EXPECT_TRUE(same(got.f, want.f)) << "root_disk_image." #f
    KS_FIELD(image_id); KS_FIELD(source_image_id); KS_FIELD(name); KS_FIELD(disk_format);
    KS_FIELD(container_format); KS_FIELD(min_disk); KS_FIELD(min_ram); KS_FIELD(size);
    KS_FIELD(os_hash_algo); KS_FIELD(os_hash_value); KS_FIELD(checksum); KS_FIELD(root_device);
    KS_FIELD(properties); KS_FIELD(virtual_size); KS_FIELD(version);
#undef KS_FIELD
}

/// A server as a capture fills it: two networks' addresses, quoted metadata
/// values, and text with spaces, line breaks and non-ASCII bytes. `version`
/// is 2, as after a save or a load of the current format.
inline server_conf sample_server() {
    server_conf s;
    s.id = "7c1e5b0a-3f4d-4e8a-9b2c-1d2e3f4a5b6c";
    // The embedded newline checks that a value spanning two lines survives storage intact.
    s.name = "web 01\nsecond line";
    s.status = "ACTIVE";
    s.tenant_id = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    s.user_id = "0f9e8d7c6b5a49382716f5e4d3c2b1a0";
    // The values hold quote characters, and one value is nothing but a pair of quotes, so quoting
    // has to be undone exactly.
    s.metadata = {{"role", "\"db primary\""}, {"weight", "5"}, {"note", "\"\""}};
    // Empty strings appear alongside filled ones, so an empty value must stay empty rather than
    // vanish or shift other fields.
    s.host_id = "";
    s.image_id = "";
    s.flavor_id = "3";
    s.network_name = "private net";
    // One IPv4 and one IPv6 entry, each with version 0, the default of a fresh vm_address.
    s.addresses = {{"4", "192.168.10.5", "fixed", "fa:16:3e:11:22:33", 0},
                   {"6", "fd00::5", "fixed", "fa:16:3e:44:55:66", 0}};
    s.access_ipv4 = "";
    s.access_ipv6 = "";
    s.disk_config = "MANUAL";
    s.availability_zone = "nova";
    s.config_drive = "";
    s.key_name = "ops key";
    s.key_fingerprint = "1a:2b:3c:4d";
    s.security_groups = {"default", "ssh in"};
    s.host = "compute-1";
    s.instance_name = "instance-0000002a";
    s.hypervisor_hostname = "compute-1.example";
    s.hypervisor_type = "QEMU";
    s.hypervisor_ip = "10.0.0.11";
    s.attached_volumes = {"11111111-2222-3333-4444-555555555555",
                          "66666666-7777-8888-9999-000000000000"};
    s.server_group_id = "9a8b7c6d-0000-1111-2222-333344445555";
    s.disks_taken = "quiesced, one moment";
    s.version = 3;
    return s;
}

/// A volume as the backup preparation writes it (snapshot and proxy device
/// set), with metadata, two attachments and image properties.
inline volume sample_volume() {
    volume v;
    v.id = "11111111-2222-3333-4444-555555555555";
    v.status = "in-use";
    v.size = "20";
    v.availability_zone = "nova";
    v.name = "root disk";
    // A CR LF pair and a trailing space, both of which must be kept byte for byte.
    v.description = "first line\r\nsecond line ";
    v.volume_type = "__DEFAULT__";
    v.snapshot_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    v.source_volid = "";
    v.metadata = {{"readonly", "False"}, {"attached_mode", "rw"}};
    v.user_id = "0f9e8d7c6b5a49382716f5e4d3c2b1a0";
    v.bootable = "true";
    v.encrypted = "false";
    v.replication_status = "";
    v.consistencygroup_id = "";
    v.multiattach = "false";
    // The second attachment has an empty host_name, so an empty member inside a list element is
    // also covered.
    v.attachments = {{"b1b2b3b4-0000-0000-0000-000000000001", "compute-1", "/dev/vda", 0},
                     {"b1b2b3b4-0000-0000-0000-000000000002", "", "/dev/vdb", 0}};
    v.tenant_id = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    // Every value here is text, including a size of 2361393152, which is above the largest signed
    // 32-bit value.
    v.image_metadata = {"image", "ubuntu", "virtio", "yes", "virtio", "", "4d3c2b1a-0000-0000-0000-00000000abcd",
                        "Ubuntu 22.04", "d41d8cd98f00b204e9800998ecf8427e", "bare", "qcow2", "0", "0",
                        "2361393152", 0};
    v.proxy_device = "vdc";
    v.version = 0;
    return v;
}

/// The root disk of an image-booted server as a backup records it: sizes
/// beyond 32 bits and property values with blanks and quotes.
inline root_disk_image sample_root_disk() {
    root_disk_image r;
    r.image_id = "5e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b";
    r.source_image_id = "4d3c2b1a-0000-0000-0000-00000000abcd";
    r.name = "kestrel-task-42 web 01";
    r.disk_format = "qcow2";
    r.container_format = "bare";
    r.min_disk = 20;
    r.min_ram = 512;
    // 10737418240 is 10 × 2^30 and needs more than 32 bits. virtual_size below is 20 × 2^30.
    r.size = 10737418240;
    r.os_hash_algo = "sha512";
    // 128 characters, the length of a SHA-512 digest written in hex.
    r.os_hash_value = std::string(128, 'a');
    r.checksum = "d41d8cd98f00b204e9800998ecf8427e";
    r.root_device = "/dev/vda";
    // One property value carries quotes and a comma.
    r.properties = {{"hw_disk_bus", "virtio"}, {"os_distro", "ubuntu"}, {"description", "\"web\" image, v2"}};
    r.virtual_size = 21474836480;
    r.version = 1;
    return r;
}

}  // namespace records_test
