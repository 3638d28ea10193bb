#pragma once
// The image service's side of a restored root disk: the image record that
// receives the disk's bytes (its status and removal are the client's, as for
// a backup's image). The bytes go through the streamed upload (image_transfer.h).
#include <string>

#include "openstack_api/curl_api.h"
#include "records/root_disk_image.h"

namespace kestrel::openstack {

/// The body of `POST /v2/images` for `record` named `name`: the recorded
/// formats, sizes and user properties (none that would set a member of the
/// image itself or the mark), then the client watch's mark.
[[nodiscard]] std::string image_create_body(const root_disk_image& record, const std::string& name,
                                            const ObjectWatch* watch);

/// Creates the image record (status "queued"); `id` receives its id. The
/// watch hears of it as an object of kind image. 0, 2 (request or status)
/// or 6 (answer).
[[nodiscard]] int create_image(curlAPI& api, const root_disk_image& record, const std::string& name,
                               std::string& id) noexcept;

}  // namespace kestrel::openstack
