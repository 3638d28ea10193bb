/*
 * Polls cloud objects until they reach a wanted state: volumes, snapshots, images, and a server's
 * task state during an image capture. A PolledKind pairs a word used in messages with a status
 * reader that captures the curlAPI by reference, so each kind lives only inside its wait function.
 * poll_object turns one read, checked against a StatusSets, into a PollWait progress value. The
 * wait functions drive PollWait's loops, and most of them turn the outcome into messages. The
 * transitional status sets are function-local statics, built once and returned by reference.
 */
#include "openstack_module/cloud_waits.h"

#include <algorithm>
#include <functional>

#include "logging/ks_log.h"

namespace kestrel::openstack {

namespace {

using Progress = PollWait::Progress;

// An exact string match; an empty set never matches.
bool status_among(const std::vector<std::string>& set, const std::string& status) {
    return std::find(set.begin(), set.end(), status) != set.end();
}

// One kind of object: its name in messages and how its status is read.
struct PolledKind {
    const char* word;
    std::function<int(const std::string& id, std::string& status)> read;
};

PolledKind volumes_of(curlAPI& api) {
    return {"volume", [&api](const std::string& id, std::string& status) { return api.get_volume_status(id, status); }};
}

PolledKind snapshots_of(curlAPI& api) {
    return {"snapshot",
            [&api](const std::string& id, std::string& status) { return api.get_snapshot_status(id, status); }};
}

PolledKind images_of(curlAPI& api) {
    return {"image", [&api](const std::string& id, std::string& status) { return api.get_image_status(id, status); }};
}

// One poll of one object against `sets`; a failure is logged.
Progress poll_object(const std::string& signature, const PolledKind& kind, const std::string& id,
                     const StatusSets& sets) {
    std::string status;
    // An unreadable status fails the poll before any set is consulted.
    if (kind.read(id, status) != 0) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to get status of " << kind.word << ": '" << id << "'";
        return Progress::failed;
    }
    // `done` is checked first, so a status listed in both sets counts as done.
    if (status_among(sets.done, status)) return Progress::done;
    // An empty `passing` set keeps every status other than a done one pending, "error" included,
    // until the time-out.
    if (sets.passing.empty() || status_among(sets.passing, status)) return Progress::pending;
    KS_LOG(KsLogLvl::Error) << signature << ": " << kind.word << " '" << id << "' has unexpected status: " << status;
    return Progress::failed;
}

}  // namespace

PollWait::Outcome wait_for_volumes(const std::string& signature, curlAPI& api, const std::vector<std::string>& ids,
                                   const StatusSets& sets, std::size_t& stopped) {
    const PolledKind kind = volumes_of(api);
    return PollWait::until_each(
        ids.size(), [&](std::size_t i) { return poll_object(signature, kind, ids[i], sets); }, stopped);
}

bool wait_for_image(const std::string& signature, curlAPI& api, const std::string& id, int attempt_factor) {
    const PolledKind kind = images_of(api);
    const StatusSets sets{{"active"}, {"queued", "saving", "uploading", "importing"}};
    // For example, attempt_factor 3 allows three times the usual number of polls.
    const int limit = PollWait::attempt_limit() * attempt_factor;
    switch (PollWait::until_one([&] { return poll_object(signature, kind, id, sets); }, limit)) {
        case PollWait::Outcome::done:
            return true;
        case PollWait::Outcome::failed:
            return false;
        case PollWait::Outcome::timed_out:
            break;
    }
    KS_LOG(KsLogLvl::Error) << signature << ": image '" << id << "' is still not active. Break by timeout "
                            << limit;
    return false;
}

bool wait_for_capture(const std::string& signature, curlAPI& api, const std::string& server_id, int attempts,
                      CaptureEnd end) {
    // A failed read returns true from the predicate, which ends the loop at once; `readable` then
    // separates that case from a real capture.
    bool readable = true;
    std::string task_state;
    const bool captured = PollWait::until([&] {
        task_state.clear();
        if (api.get_server_task_state(server_id, task_state) != 0) {
            readable = false;
            return true;
        }
        // With `copied`, the wait ends on any state past the copy, such as "image_uploading" or an
        // empty state; with `done`, only an empty state ends it.
        if (end == CaptureEnd::copied) return task_state != "image_snapshot" && task_state != "image_pending_upload";
        return task_state.empty();
    }, attempts);
    // This is checked before `captured`, because `captured` is also true after a failed read.
    if (!readable) {
        KS_LOG(KsLogLvl::Error) << signature << ": unable to read the task state of server '" << server_id << "'";
        return false;
    }
    if (captured) return true;
    KS_LOG(KsLogLvl::Error) << signature << ": server '" << server_id << "' is still in task state " << task_state
                            << ". Break by timeout " << attempts;
    return false;
}

PollWait::Outcome wait_for_snapshots(const std::string& signature, curlAPI& api, const std::vector<std::string>& ids,
                                     const StatusSets& sets, std::size_t& stopped, int attempts) {
    const PolledKind kind = snapshots_of(api);
    // Every pass reads every snapshot. On the first failure, `stopped` is that index; otherwise it
    // is the first pending index, or ids.size() when all are done. For example, with the statuses
    // done, pending, pending, `stopped` is 1 and the pass reports pending.
    return PollWait::until_one([&] {
        std::size_t first_pending = ids.size();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            switch (poll_object(signature, kind, ids[i], sets)) {
                case Progress::failed:
                    stopped = i;
                    return Progress::failed;
                case Progress::pending:
                    if (first_pending == ids.size()) first_pending = i;
                    break;
                case Progress::done:
                    break;
            }
        }
        stopped = first_pending;
        return first_pending == ids.size() ? Progress::done : Progress::pending;
    }, attempts);
}

bool wait_for_attachment(const std::string& signature, curlAPI& api, const std::string& id,
                         const std::string& shown_id, const std::string& server_id) {
    std::size_t stopped = 0;
    // Because the passing set is empty, any status other than "in-use" keeps the wait going until
    // the time-out.
    switch (wait_for_volumes(signature, api, {id}, {{"in-use"}, {}}, stopped)) {
        case PollWait::Outcome::done:
            return true;
        case PollWait::Outcome::failed:
            return false;
        case PollWait::Outcome::timed_out:
            break;
    }
    KS_LOG(KsLogLvl::Error) << signature << ": unable to attach volume: '" << shown_id << "' to server: '"
                            << server_id << "'. Break by timeout " << PollWait::attempt_limit();
    return false;
}

const TransitionalStatuses& backup_transitional_statuses() {
    // Backup snapshots can be "creating"; the restore's set lists no snapshot statuses, since it
    // lists only volume statuses.
    static const TransitionalStatuses statuses{{"creating"}, {"creating", "attaching", "reserved"}};
    return statuses;
}

const TransitionalStatuses& restore_transitional_statuses() {
    static const TransitionalStatuses statuses{{}, {"creating", "downloading", "attaching", "reserved", "detaching"}};
    return statuses;
}

}  // namespace kestrel::openstack
