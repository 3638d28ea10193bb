#pragma once
// Taking the disks of a server from one moment. A volume-backed server gets
// one createImage: the compute service snapshots every attached volume at
// once (with the guest's file systems frozen through its agent when the
// server's image asks for it) and maps the snapshots in the image's
// "block_device_mapping", which the backup then uses as its own snapshots.
// Otherwise each volume gets its own snapshot request; for a running server
// booted from an image, with the guest's file systems frozen through its
// agent while the volume snapshots and the root disk's image are taken.
#include <chrono>
#include <string>
#include <vector>

#include "openstack_api/conf.h"
#include "openstack_api/curl_api.h"
#include "openstack_module/guest_freeze.h"
#include "records/server_conf.h"
#include "records/volume.h"

namespace kestrel::openstack {

/// The word of the setting snapshot_consistency: "auto", "per_volume", "require_quiesce".
[[nodiscard]] const char* snapshot_consistency_word(SnapshotConsistency setting);
/// The setting a word names; false for any other word.
[[nodiscard]] bool snapshot_consistency_of(const std::string& word, SnapshotConsistency& setting);

/// How the disks of a backup were taken, as the server's record says it:
/// "quiesced, one moment", "one moment", "per volume".
enum class DisksTaken { per_volume, one_moment, quiesced_one_moment };
[[nodiscard]] const char* disks_taken_text(DisksTaken taken);

/// How the backup will take the disks, decided before anything is made.
struct DiskPlan {
    bool one_moment = false;  ///< one createImage of the server
    bool quiesced = false;    ///< the server's image asks for the guest agent, or the backup freezes the guest
    bool freeze = false;      ///< the backup freezes the guest through its agent around the window
};

/// Decides the plan for `server` with the records of its attached volumes:
/// one moment for a volume-backed server (not `boots_from_image`) unless the
/// setting says per volume; a server booted from an image with volumes is
/// frozen through its guest agent when `agent_reachable` (the virsh
/// transport reaches a running guest). Under "auto" a server whose disks cannot be
/// taken at one moment is taken per volume with a Warning; under
/// "require_quiesce" a server that cannot be quiesced is refused: false,
/// with an Error after `signature`.
[[nodiscard]] bool plan_disks(const std::string& signature, SnapshotConsistency setting, const server_conf& server,
                              bool boots_from_image, bool agent_reachable, const std::vector<volume>& volumes,
                              DiskPlan& plan);

/// How take_one_moment ended.
enum class MomentOutcome {
    taken,    ///< every volume has its snapshot_id
    refused,  ///< the service refused the createImage (policy or the server's state): nothing was made
    failed,   ///< logged; what was made is in `image_id` and `snapshot_ids` for the clean-up
};

/// createImage of `server` named `image_name` (journaled and marked by the
/// client's watch); `image_id` holds the image. The snapshots its mapping
/// names are journaled as soon as read and appended to `snapshot_ids`; each
/// record of `volumes` gets the snapshot taken of its volume. Does not wait
/// for the snapshots.
[[nodiscard]] MomentOutcome take_one_moment(const std::string& signature, curlAPI& api, const server_conf& server,
                                            const std::string& image_name, std::vector<volume>& volumes,
                                            std::string& image_id, std::vector<std::string>& snapshot_ids);

/// What the snapshot window asks for.
struct WindowRequest {
    SnapshotConsistency setting = SnapshotConsistency::automatic;
    DiskPlan plan;
    bool boots_from_image = false;
    std::string archive_name;
    /// The guest's agent, aimed, when the plan freezes it.
    GuestFreeze* freeze = nullptr;
    /// Longest the guest stays frozen (max_freeze_seconds).
    std::chrono::seconds max_freeze{60};
};

/// What the window makes, kept for the clean-up as soon as it is known.
struct WindowObjects {
    std::vector<std::string>& snapshot_ids;
    std::string& moment_image_id;
    std::string& root_disk_image_id;
};

/// The requests that take the disks, and nothing else: the snapshots (one
/// createImage, or one request per volume when the plan or a refused
/// createImage says so), the root disk's image of a server booted from an
/// image, the wait until every snapshot is available and the compute
/// service has captured the root disk. Each record of `volumes` gets its
/// snapshot_id; `taken` says how. When the plan freezes the guest, the
/// freeze comes first and the thaw follows once the snapshots are available
/// and the root disk is copied (its upload is waited for after the thaw), on
/// every way out; a refused freeze
/// goes on unfrozen with a Warning ("auto") or fails before anything is made
/// ("require_quiesce"); a window longer than `max_freeze` thaws and fails.
/// False, logged after `signature`.
[[nodiscard]] bool take_disks(const std::string& signature, curlAPI& api, const server_conf& server,
                              const WindowRequest& request, std::vector<volume>& volumes, WindowObjects objects,
                              DisksTaken& taken);

/// For the clean-up and before the snapshots are removed: the images of
/// creates whose answer was lost (found by the journal's mark, added to
/// `image_ids`), then the snapshots every image of `image_ids` maps, added to
/// `snapshot_ids` and journaled. Failures are logged only.
void adopt_image_snapshots(curlAPI& api, ObjectWatch& journal, std::size_t lost_images,
                           std::vector<std::string>& image_ids, std::vector<std::string>& snapshot_ids) noexcept;

}  // namespace kestrel::openstack
