#pragma once
// The module's waits on cloud objects, each a PollWait over a status read:
// volumes and snapshots being made or attached, and the statuses a clean-up
// waits out (settled_removal.h).
#include <cstddef>
#include <string>
#include <vector>

#include "openstack_api/curl_api.h"
#include "utils/poll_wait.h"

namespace kestrel::openstack {

/// The statuses a wait reads: one in `done` ends it well; one in `passing`,
/// or any status when `passing` is empty, keeps it waiting; any other is
/// unexpected and ends it.
struct StatusSets {
    std::vector<std::string> done;
    std::vector<std::string> passing;
};

/// Waits for the volumes `ids` together (PollWait::until_each) until each
/// shows a status of `sets.done`. A status that cannot be read or is
/// unexpected ends the wait with an Error after `signature`: "unable to get
/// status of volume: 'ID'" or "volume 'ID' has unexpected status: S".
/// `stopped` receives that volume or, on a time-out, the first one still
/// pending; the caller words the time-out.
[[nodiscard]] PollWait::Outcome wait_for_volumes(const std::string& signature, curlAPI& api,
                                                 const std::vector<std::string>& ids, const StatusSets& sets,
                                                 std::size_t& stopped);

/// As wait_for_volumes for snapshots ("snapshot" in the messages), except
/// that every pass asks every snapshot again. At most `attempts` passes.
[[nodiscard]] PollWait::Outcome wait_for_snapshots(const std::string& signature, curlAPI& api,
                                                   const std::vector<std::string>& ids, const StatusSets& sets,
                                                   std::size_t& stopped, int attempts = PollWait::attempt_limit());

/// Waits until volume `id`, just attached to the Kestrel VM `server_id`, is
/// "in-use". False with an Error after `signature` when its status cannot be
/// read or on the time-out ("unable to attach volume: 'SHOWN' to server:
/// 'SERVER'. Break by timeout N", SHOWN being `shown_id`).
[[nodiscard]] bool wait_for_attachment(const std::string& signature, curlAPI& api, const std::string& id,
                                       const std::string& shown_id, const std::string& server_id);

/// Waits until image `id` is "active" (PollWait::until_one); "queued",
/// "saving", "uploading" and "importing" keep it waiting. An unreadable or
/// any other status ("killed", "deleted") ends it with an Error after
/// `signature`, as does the time-out ("image 'ID' is still not active.
/// Break by timeout N"). An image made of a server's disk is written while
/// the disk is copied, which takes longer than a snapshot: `attempt_factor`
/// times the usual number of polls.
[[nodiscard]] bool wait_for_image(const std::string& signature, curlAPI& api, const std::string& id,
                                  int attempt_factor = 1);

/// Waits until the compute service has captured the disk of `server_id`
/// for an image: its task state (image_snapshot, image_pending_upload,
/// image_uploading) is empty again, asked at once and then once an interval. False (logged after
/// `signature`) when it cannot be read or on the time-out (after `attempts` reads).
/// With `CaptureEnd::copied` it ends once the disk is copied: the task state
/// is past image_snapshot and image_pending_upload (the compute service then
/// uploads its copy, which a frozen guest need not wait for).
enum class CaptureEnd { copied, done };
[[nodiscard]] bool wait_for_capture(const std::string& signature, curlAPI& api, const std::string& server_id,
                                    int attempts = PollWait::attempt_limit(), CaptureEnd end = CaptureEnd::done);

/// Statuses in which the block storage service refuses to delete an object.
struct TransitionalStatuses {
    std::vector<std::string> snapshots;
    std::vector<std::string> volumes;
};
/// Those a backup's objects can be in when its preparation stops early.
const TransitionalStatuses& backup_transitional_statuses();
/// Those a restore's volumes can be in when the restore stops early.
const TransitionalStatuses& restore_transitional_statuses();

}  // namespace kestrel::openstack
