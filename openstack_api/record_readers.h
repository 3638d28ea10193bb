#pragma once
// The JSON objects of the services read into records: pure functions that
// make no request (a record that needs another one, the fingerprint of a key
// pair, is completed by the operation after reading). Messages start with
// the `signature` of the operation that asked.
//
// Readers that return int give 0, or the failure code after the message that
// names the fault; every one throws when a member the service sends as a
// string has another kind (the operation's catch tail reports it).
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "openstack_api/object_watch.h"
#include "records/openstack_runtime_records.h"
#include "records/root_disk_image.h"
#include "records/server_conf.h"
#include "records/volume.h"

namespace kestrel::openstack {

/// The members of a "volume" object, in document order, assigned or
/// appended to `record` (null members leave their field). 0 or 6.
[[nodiscard]] int read_volume(const boost::json::object& object, volume& record, const char* signature);

/// The members of a "server" object, in document order, assigned or appended
/// to `configuration`; `id` is the server asked for. The key pair's
/// fingerprint is not read here (see key_fingerprint). 0 or 6.
[[nodiscard]] int read_server(const boost::json::object& object, const std::string& id, server_conf& configuration,
                              const char* signature);

/// Whether a "server" object names a key pair whose fingerprint is to be looked up.
[[nodiscard]] bool names_key_pair(const boost::json::object& object);

/// Copies the fingerprint of the pair named `name`; false (and `fingerprint`
/// unchanged) when none is.
bool find_fingerprint(const std::vector<openstack_key_pair>& pairs, const std::string& name, std::string& fingerprint);

/// One element of the server list ("id", "name", "status", every "addr"). 0 or 2.
[[nodiscard]] int read_vm_info(const boost::json::object& object, openstack_vm_info& server, const char* signature);

/// One element of the flavor list; members of another kind are left out.
[[nodiscard]] openstack_flavor read_flavor(const boost::json::object& object);

/// One element of the key-pair list (its "keypair" object). 0 or 6.
[[nodiscard]] int read_key_pair(const boost::json::object& object, openstack_key_pair& pair, const char* signature);

/// One element of the hypervisor list.
[[nodiscard]] openstack_hypervisor_info read_hypervisor(const boost::json::object& object);

/// One element of the network list: "id" (required) and "label". 0 or 12.
[[nodiscard]] int read_network(const boost::json::object& object, openstack_network& network, const char* signature);

/// An image of the image service (v2) into `record` (id, name, formats,
/// sizes, hashes; null members leave their field) and its "status" into
/// `status`; every other member with a string value is a user property,
/// except the keys of `mark`. 0, or 6 when the image has no string id.
[[nodiscard]] int read_image(const boost::json::object& object, const MetadataPairs& mark, root_disk_image& record,
                             std::string& status, const char* signature);

}  // namespace kestrel::openstack
