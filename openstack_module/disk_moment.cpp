/*
 * Decides how a server's disks are captured for a backup, then captures them. consistency_words
 * maps the configured words to SnapshotConsistency values. plan_disks turns the setting, the boot
 * source, whether the agent can be reached and the volume list into a DiskPlan. take_disks runs
 * the window: an optional guest freeze (thawed on every exit), either one server image mapping all
 * volume snapshots or one snapshot per volume, an optional root disk image, and then waits bounded
 * by FreezeBound. Created ids land in objects' fields and are reported to api.watch, and
 * adopt_image_snapshots later recovers ids through the journal's mark.
 */
#include "openstack_module/disk_moment.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "logging/ks_log.h"
#include "openstack_api/marked_objects.h"
#include "openstack_module/cloud_waits.h"
#include "openstack_module/root_disk_backup.h"
#include "utils/poll_wait.h"
#include "utils/quoting.h"
#include "utils/scope_exit.h"

namespace kestrel::openstack {

namespace {

// Used in both directions. Words match case-sensitively, so "Auto" is not accepted.
constexpr std::pair<SnapshotConsistency, const char*> consistency_words[] = {
    {SnapshotConsistency::automatic, "auto"},
    {SnapshotConsistency::per_volume, "per_volume"},
    {SnapshotConsistency::require_quiesce, "require_quiesce"}};

// Case-insensitive: "Yes", "TRUE" and "1" are yes, while "on" or an empty value is not.
bool is_yes(const std::string& value) {
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "yes" || lower == "true" || lower == "1";
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Gives each record of `volumes` the snapshot of `snapshot_ids` taken of its
// volume; false (logged) when one is left without.
bool match_snapshots(const std::string& signature, curlAPI& api, const std::string& image_id,
                     const std::vector<std::string>& snapshot_ids, std::vector<volume>& volumes) {
    // The first failed snapshot lookup aborts the match. A volume record takes only the first
    // snapshot found for it and keeps any id it already had.
    for (const auto& snapshot_id : snapshot_ids) {
        std::string volume_id;
        if (api.get_snapshot_volume(snapshot_id, volume_id) != 0) return false;
        for (auto& record : volumes)
            if (record.id == volume_id && record.snapshot_id.empty()) record.snapshot_id = snapshot_id;
    }
    // Every record must end with a snapshot id. An empty volume list matches trivially.
    for (const auto& record : volumes) {
        if (!record.snapshot_id.empty()) continue;
        KS_LOG(KsLogLvl::Error) << signature << ": image " << as_quoted_single(image_id)
                                << " maps no snapshot of volume " << as_quoted_single(record.id);
        return false;
    }
    return true;
}

bool snapshot_each_volume(const std::string& signature, curlAPI& api, const std::string& description,
                          std::vector<volume>& volumes, std::vector<std::string>& snapshot_ids) {
    // Each id is appended as soon as it is created, so after a failure the caller still holds the
    // snapshots that were already made.
    for (auto& record : volumes) {
        std::string snapshot_id;
        if (api.create_snapshot(description, record, snapshot_id) != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": unable to create snapshot for volume: '" << record.id << "'";
            return false;
        }
        snapshot_ids.push_back(snapshot_id);
        record.snapshot_id = snapshot_id;
    }
    return true;
}

bool wait_until_available(const std::string& signature, curlAPI& api, const std::vector<std::string>& snapshot_ids,
                          const std::vector<volume>& volumes, int attempts) {
    KS_LOG(KsLogLvl::Info) << "Wait while all snapshots " << " becomes available ..." << std::endl;
    std::size_t stopped = 0;
    // On a time-out, stopped indexes the snapshot that never became available. The loop below uses
    // it to name that snapshot's volume.
    switch (wait_for_snapshots(signature, api, snapshot_ids, {{"available"}, {"creating"}}, stopped, attempts)) {
        case PollWait::Outcome::done:
            KS_LOG(KsLogLvl::Info) << "All snapshots are available now" << std::endl;
            return true;
        case PollWait::Outcome::failed:
            return false;
        case PollWait::Outcome::timed_out:
            break;
    }
    std::string volume_id;
    for (const auto& record : volumes)
        if (record.snapshot_id == snapshot_ids[stopped]) volume_id = record.id;
    KS_LOG(KsLogLvl::Error) << signature << ": can't create snapshot: '" << snapshot_ids[stopped]
                            << "' of volume: '" << volume_id << "'. Break by timeout " << attempts;
    return false;
}

// The freeze that opens the window. False when the backup stops: the agent
// refused and the setting asks for a quiesced moment. `frozen` says whether
// the guest is frozen now.
bool freeze_guest(const std::string& signature, const server_conf& server, const WindowRequest& request,
                  bool& frozen) {
    std::string why;
    // On refusal, why receives the agent's reason for the log.
    frozen = request.freeze->freeze(why);
    if (frozen) return true;
    // Only require_quiesce stops the backup. Otherwise frozen stays false and FreezeBound then
    // places no limit.
    if (request.setting == SnapshotConsistency::require_quiesce) {
        KS_LOG(KsLogLvl::Error) << signature << ": the guest agent of server " << as_quoted_single(server.id)
                                << " did not freeze its file systems (" << why
                                << "), and snapshot_consistency is require_quiesce";
        return false;
    }
    KS_LOG(KsLogLvl::Warning) << "The guest agent of server " << as_quoted_single(server.id)
                              << " did not freeze its file systems (" << why
                              << "): its disks are taken unfrozen, each by itself" << std::endl;
    return true;
}

// Keeps a frozen guest within max_freeze_seconds: the polls a wait may
// still make, and whether the window is still in time (an Error when not).
class FreezeBound {
public:
    FreezeBound(const std::string& signature, const server_conf& server, const WindowRequest& request, bool frozen)
        : signature_(signature), server_(server), request_(request), frozen_(frozen) {}

    [[nodiscard]] int polls_left() const {
        // An unfrozen guest has no time bound, so the wait gets the full attempt limit.
        if (!frozen_) return PollWait::attempt_limit();
        // Whole polls of a second each, the last one ending past the bound.
        const auto left = std::chrono::ceil<std::chrono::seconds>(request_.max_freeze - elapsed());
        return static_cast<int>(std::clamp<long long>(left.count(), 1, PollWait::attempt_limit()));
    }

    [[nodiscard]] bool in_time() const {
        // The thaw itself comes from the ScopeExit in take_disks once the caller returns false.
        if (!frozen_ || elapsed() <= request_.max_freeze) return true;
        KS_LOG(KsLogLvl::Error) << signature_ << ": the file systems of server " << as_quoted_single(server_.id)
                                << " would stay frozen longer than max_freeze_seconds (" << request_.max_freeze.count()
                                << "): they are thawed and the backup fails";
        return false;
    }

private:
    [[nodiscard]] GuestFreeze::Clock::duration elapsed() const {
        // Time runs from the moment the freeze reports, not from when the bound was built.
        return GuestFreeze::Clock::now() - request_.freeze->frozen_at();
    }

    // These are references, so a FreezeBound must not outlive its arguments. In take_disks it is a
    // local.
    const std::string& signature_;
    const server_conf& server_;
    const WindowRequest& request_;
    bool frozen_;
};

}  // namespace

const char* snapshot_consistency_word(SnapshotConsistency setting) {
    for (const auto& [known, word] : consistency_words)
        if (known == setting) return word;
    // A value not in the table is reported as "auto".
    return "auto";
}

// On an unknown word, setting is left as it was and false is returned.
bool snapshot_consistency_of(const std::string& word, SnapshotConsistency& setting) {
    for (const auto& [known, known_word] : consistency_words) {
        if (word == known_word) {
            setting = known;
            return true;
        }
    }
    return false;
}

const char* disks_taken_text(DisksTaken taken) {
    switch (taken) {
        case DisksTaken::quiesced_one_moment: return "quiesced, one moment";
        case DisksTaken::one_moment: return "one moment";
        case DisksTaken::per_volume: break;
    }
    // per_volume, and any value not listed, read as "per volume".
    return "per volume";
}

bool plan_disks(const std::string& signature, SnapshotConsistency setting, const server_conf& server,
                bool boots_from_image, bool agent_reachable, const std::vector<volume>& volumes, DiskPlan& plan) {
    // per_volume returns an all-false plan: no freeze, no server image, every volume snapshotted
    // alone.
    plan = {};
    if (setting == SnapshotConsistency::per_volume) return true;
    // A server that does not boot from an image and has no volumes falls through to the empty-plan
    // cases below.
    const bool volume_backed = !boots_from_image && !volumes.empty();
    if (volume_backed) {
        plan.one_moment = true;
        // One bootable volume whose image sets hw_qemu_guest_agent to "yes" marks the moment
        // quiesced. bootable is compared as the text "true".
        plan.quiesced = std::any_of(volumes.begin(), volumes.end(), [](const volume& record) {
            return record.bootable == "true" && is_yes(record.image_metadata.hw_qemu_guest_agent);
        });
        if (plan.quiesced || setting != SnapshotConsistency::require_quiesce) return true;
        KS_LOG(KsLogLvl::Error) << signature << ": snapshot_consistency is require_quiesce, and the image of server "
                                << as_quoted_single(server.id)
                                << " does not ask for the QEMU guest agent (hw_qemu_guest_agent)";
        return false;
    }
    // An image-booted server with volumes and a reachable agent freezes the guest instead.
    // one_moment stays false, so its volumes are snapshotted one by one inside the freeze.
    if (boots_from_image && !volumes.empty() && agent_reachable) {
        plan.freeze = true;
        plan.quiesced = true;
        return true;
    }
    if (setting == SnapshotConsistency::require_quiesce) {
        KS_LOG(KsLogLvl::Error) << signature << ": snapshot_consistency is require_quiesce, and the disks of server "
                                << as_quoted_single(server.id) << " cannot be taken quiesced at one moment";
        return false;
    }
    // An image-booted server without volumes gets an empty plan and no warning.
    if (boots_from_image && !volumes.empty())
        KS_LOG(KsLogLvl::Warning) << "The disks of server " << as_quoted_single(server.id)
                                  << " cannot be taken at one moment: each is taken by itself" << std::endl;
    return true;
}

MomentOutcome take_one_moment(const std::string& signature, curlAPI& api, const server_conf& server,
                              const std::string& image_name, std::vector<volume>& volumes, std::string& image_id,
                              std::vector<std::string>& snapshot_ids) {
    if (api.create_server_image(server.id, image_name, image_id) != 0) {
        // 403: the policy forbids it; 409: the server's state does.
        if (image_id.empty() && (api.http_code == 403 || api.http_code == 409)) return MomentOutcome::refused;
        KS_LOG(KsLogLvl::Error) << signature << ": unable to create an image of server " << as_quoted_single(server.id);
        return MomentOutcome::failed;
    }
    std::vector<std::string> mapped;
    if (api.get_image_snapshots(image_id, mapped) != 0) return MomentOutcome::failed;
    for (const auto& id : mapped) {
        // Ids already known are skipped, so watch hears of each snapshot once.
        if (contains(snapshot_ids, id)) continue;
        if (api.watch != nullptr) api.watch->created(ObjectKind::snapshot, id);
        snapshot_ids.push_back(id);
    }
    KS_LOG(KsLogLvl::Info) << "Image " << as_quoted_single(image_id) << " of server " << as_quoted_single(server.id)
                           << " maps " << mapped.size() << " snapshot(s) of one moment" << std::endl;
    if (!match_snapshots(signature, api, image_id, mapped, volumes)) return MomentOutcome::failed;
    return MomentOutcome::taken;
}

bool take_disks(const std::string& signature, curlAPI& api, const server_conf& server, const WindowRequest& request,
                std::vector<volume>& volumes, WindowObjects objects, DisksTaken& taken) {
    // Every early false return leaves taken as per_volume.
    taken = DisksTaken::per_volume;
    const bool freezing = request.plan.freeze && request.freeze != nullptr;
    // Every way out of the window thaws a guest it asked to freeze.
    kestrel::ScopeExit thaw_on_exit([&] { request.freeze->thaw(); }, freezing);
    bool frozen = false;
    if (freezing && !freeze_guest(signature, server, request, frozen)) return false;
    const FreezeBound bound(signature, server, request, frozen);

    // Per-volume snapshots are used when the plan has no single moment, or when the compute
    // service refuses one (below).
    bool per_volume = !request.plan.one_moment;
    if (request.plan.one_moment) {
        switch (take_one_moment(signature, api, server, "kestrel-disks-" + request.archive_name, volumes,
                                objects.moment_image_id, objects.snapshot_ids)) {
            case MomentOutcome::taken:
                // With a freeze plan one_moment is false, so taken stays per_volume until the thaw
                // below upgrades it.
                taken = request.plan.quiesced ? DisksTaken::quiesced_one_moment : DisksTaken::one_moment;
                break;
            case MomentOutcome::failed:
                return false;
            case MomentOutcome::refused:
                if (request.setting == SnapshotConsistency::require_quiesce) {
                    KS_LOG(KsLogLvl::Error) << signature << ": the compute service refused an image of server "
                                            << as_quoted_single(server.id) << " (HTTP " << api.http_code
                                            << "), and snapshot_consistency is require_quiesce";
                    return false;
                }
                KS_LOG(KsLogLvl::Warning) << "The compute service refused an image of server "
                                          << as_quoted_single(server.id) << " (HTTP " << api.http_code
                                          << "): its volumes are taken one by one" << std::endl;
                per_volume = true;
                break;
        }
    }
    if (per_volume && !snapshot_each_volume(signature, api, request.archive_name, volumes, objects.snapshot_ids))
        return false;
    // Runs after the snapshots are requested, still inside the freeze.
    if (request.boots_from_image &&
        !create_root_disk_image(signature, api, server, "kestrel-root-disk-" + request.archive_name,
                                objects.root_disk_image_id))
        return false;
    // Skips both waits when the freeze has already run too long.
    if (!bound.in_time()) return false;
    if (!objects.snapshot_ids.empty() &&
        !wait_until_available(signature, api, objects.snapshot_ids, volumes, bound.polls_left())) {
        (void)bound.in_time();
        return false;
    }
    // createImage answers before the disk is captured; a frozen guest waits
    // only for the copy, not for its upload.
    if (request.boots_from_image &&
        !wait_for_capture(signature, api, server.id, bound.polls_left(),
                          frozen ? CaptureEnd::copied : CaptureEnd::done)) {
        (void)bound.in_time();
        return false;
    }
    if (!bound.in_time()) return false;
    if (!frozen) return true;
    // Released first so the thaw happens exactly once, here, before the final upload wait. Its
    // result is ignored.
    thaw_on_exit.release();
    (void)request.freeze->thaw();
    // Every disk was captured while the guest was frozen.
    taken = DisksTaken::quiesced_one_moment;
    // Without the bound, the full upload of the root disk image is now waited for.
    return !request.boots_from_image || wait_for_capture(signature, api, server.id);
}

// noexcept: any std::exception is logged and swallowed. Ids already present are never added twice,
// and every id added is recorded in journal.
void adopt_image_snapshots(curlAPI& api, ObjectWatch& journal, std::size_t lost_images,
                           std::vector<std::string>& image_ids, std::vector<std::string>& snapshot_ids) noexcept {
    try {
        if (lost_images != 0) {
            std::vector<std::string> found;
            // Images carrying the journal's mark may exist without a known id. A failed listing
            // just skips this step.
            if (list_marked(api, ObjectKind::image, journal.mark(), found) == 0) {
                for (const auto& id : found) {
                    journal.created(ObjectKind::image, id);
                    if (!contains(image_ids, id)) image_ids.push_back(id);
                }
            }
        }
        for (const auto& image_id : image_ids) {
            std::vector<std::string> mapped;
            // An image whose mapping cannot be read is skipped, not treated as an error.
            if (api.get_image_snapshots(image_id, mapped) != 0) continue;
            for (const auto& id : mapped) {
                if (contains(snapshot_ids, id)) continue;
                journal.created(ObjectKind::snapshot, id);
                snapshot_ids.push_back(id);
            }
        }
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
}

}  // namespace kestrel::openstack
