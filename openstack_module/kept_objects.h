#pragma once
// Objects a task made that become the user's (the volumes a restore wrote,
// the server it made and the image that server boots from) keep no trace of
// the task: a later look-up by the mark must never reach them, nor copies
// the cloud makes of them (a server's snapshot image inherits its image's
// properties).
#include <string>
#include <vector>

#include "openstack_api/curl_api.h"
#include "openstack_api/object_watch.h"

namespace kestrel::openstack {

/// Removes the keys of `mark` from the metadata (an image: the properties)
/// of every object `ids` of `kind`. A failure is a Warning only: the object
/// is the user's either way.
void remove_mark(curlAPI& api, const MetadataPairs& mark, ObjectKind kind, const std::vector<std::string>& ids) noexcept;

}  // namespace kestrel::openstack
