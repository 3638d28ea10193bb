/*
 * Removes cloud objects that ended tasks left behind, using the journals those tasks wrote, and
 * adopts into a running task the objects whose create answer was lost. sweep_stale_journals scans
 * the journal directory. sweep_journal takes each journal under an exclusive flock, checks that it
 * belongs to this Kestrel VM and that its process has ended, and has plan_sweep look up every
 * entry to sort out what may be removed. Removals run with api.watch pointing at a DeletionTally,
 * so only deletions the service accepted are reported as done. Entries not removed, and entries
 * that could not be looked up, become the journal's new contents; the journal is unlinked only
 * when nothing is kept, and images are removed last, only when no snapshot is kept.
 */
#include "openstack_module/journal_sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <memory>

#include "logging/ks_log.h"
#include "openstack_api/marked_objects.h"
#include "openstack_module/settled_removal.h"
#include "utils/private_path.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

bool has_id(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool has_id(const std::vector<volume_attachment_status>& volumes, const std::string& id) {
    return std::any_of(volumes.begin(), volumes.end(), [&](const auto& entry) { return entry.volume_id == id; });
}

// Acts only when the journal counts lost creates of this kind. Every object that carries the
// task's mark and is not yet in the caller's lists is appended there and recorded in the journal,
// so it is removed with the task's other objects. A failed lookup logs an Error and adopts
// nothing. snapshot_ids is dereferenced only for snapshots, which is why the volume-only overload
// can pass null.
void adopt(curlAPI& api, TaskJournal& journal, ObjectKind kind, std::vector<std::string>* snapshot_ids,
           std::vector<volume_attachment_status>& volumes) {
    if (journal.lost(kind) == 0) return;
    std::vector<std::string> found;
    if (list_marked(api, kind, journal.mark(), found) != 0) {
        KS_LOG_FN(KsLogLvl::Error) << ": unable to look up the " << object_kind_word(kind)
                                   << "s of this task after a create whose answer was lost";
        return;
    }
    for (const auto& id : found) {
        if (kind == ObjectKind::snapshot ? has_id(*snapshot_ids, id) : has_id(volumes, id)) continue;
        KS_LOG(KsLogLvl::Warning) << "Found " << object_kind_word(kind) << " " << as_quoted_single(id)
                                  << " of a create whose answer was lost: it is removed with the rest" << std::endl;
        if (kind == ObjectKind::snapshot) snapshot_ids->push_back(id);
        else volumes.push_back({id, false});
        journal.created(kind, id);
    }
}

// Records which deletions the service accepted while a sweep runs.
class DeletionTally : public ObjectWatch {
public:
    // A sweep offers no mark and lets the API record no creates; only deleted acts, collecting
    // each kind and id whose deletion the service accepted.
    [[nodiscard]] const MetadataPairs& mark() const override { return none_; }
    [[nodiscard]] bool creating(ObjectKind) override { return false; }  // a sweep makes nothing
    void created(ObjectKind, const std::string&) override {}
    void refused(ObjectKind) override {}
    void deleted(ObjectKind kind, const std::string& id) override { gone.push_back({kind, id}); }
    std::vector<JournalEntry> gone;

private:
    MetadataPairs none_;
};

// Deleter for a unique_ptr that holds the address of an fd, so the descriptor is closed on every
// return from sweep_journal.
struct FileCloser {
    void operator()(const int* fd) const noexcept {
        if (*fd >= 0) (void)::close(*fd);
    }
};

// Reads to end of file. A read error, or text past 1 MiB (1048576 bytes), fails, and the journal
// is then treated as unreadable.
bool read_all(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) return false;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (std::size_t{1} << 20)) return false;  // no journal is that long
    }
}

// The objects of a stale journal to remove; entries that cannot be settled
// now go to `kept`.
struct SweepPlan {
    std::vector<std::string> servers;
    std::vector<std::string> snapshots;
    std::vector<volume_attachment_status> volumes;
    std::vector<std::string> images;
    // kept holds the entries written back to the journal for a later run: those whose lookup
    // failed, each kind whose search by mark failed (with an empty id), and removals that did not
    // take.
    std::vector<JournalEntry> kept;
};

// Adds each id once. A server whose status is already DELETED is left out.
void add_object(SweepPlan& plan, ObjectKind kind, const std::string& id, const MarkedObject& object,
                const std::string& kestrel_vm_id) {
    if (kind == ObjectKind::server) {
        if (!has_id(plan.servers, id) && object.status != "DELETED") plan.servers.push_back(id);
    } else if (kind == ObjectKind::snapshot) {
        if (!has_id(plan.snapshots, id)) plan.snapshots.push_back(id);
    } else if (kind == ObjectKind::image) {
        if (!has_id(plan.images, id)) plan.images.push_back(id);
    } else if (!has_id(plan.volumes, id)) {
        plan.volumes.push_back({id, has_id(object.attached_to, kestrel_vm_id)});
    }
}

// The snapshots the compute service took for a marked image of a
// volume-backed server carry no mark: the image's mapping vouches for them.
// Returns the unmarked snapshot entries no image maps.
std::vector<std::string> add_mapped_snapshots(curlAPI& api, SweepPlan& plan, const std::vector<std::string>& unmarked) {
    // Starts from every unmarked snapshot and strikes out each one that an image's mapping names.
    // A mapped snapshot that still exists joins the plan even when the journal did not name it. An
    // image whose mapping cannot be read vouches for none, so its snapshots remain among the
    // unvouched ones and get the warning.
    std::vector<std::string> unvouched = unmarked;
    for (const auto& image : plan.images) {
        std::vector<std::string> mapped;
        if (api.get_image_snapshots(image, mapped) != 0) continue;
        for (const auto& id : mapped) {
            std::erase(unvouched, id);
            MarkedObject object;
            if (has_id(plan.snapshots, id)) continue;
            if (show_marked(api, ObjectKind::snapshot, id, object) == 0 && object.exists) plan.snapshots.push_back(id);
        }
    }
    return unvouched;
}

SweepPlan plan_sweep(curlAPI& api, const JournalContents& contents, const std::string& kestrel_vm_id) {
    SweepPlan plan;
    const MetadataPairs mark = contents.mark.metadata();
    std::vector<ObjectKind> look_up;
    std::vector<std::string> unmarked_snapshots;
    for (const auto& entry : contents.entries) {
        // An entry without an id asks for a search by the task's mark. Each kind is searched once,
        // however many such entries there are.
        if (entry.id.empty()) {
            if (std::find(look_up.begin(), look_up.end(), entry.kind) == look_up.end()) look_up.push_back(entry.kind);
            continue;
        }
        MarkedObject object;
        // A failed lookup keeps the entry for a later run instead of guessing.
        if (show_marked(api, entry.kind, entry.id, object) != 0) {
            plan.kept.push_back(entry);
            continue;
        }
        if (!object.exists) continue;  // gone already: nothing to say
        // An unmarked snapshot is not dropped yet: it may be one the compute service took for a
        // marked image, which add_mapped_snapshots checks once all images are known.
        if (entry.kind == ObjectKind::snapshot && !carries_mark(object.metadata, mark)) {
            unmarked_snapshots.push_back(entry.id);
            continue;
        }
        // Any other object without the mark is never removed, even though the journal names it.
        if (!carries_mark(object.metadata, mark)) {
            KS_LOG(KsLogLvl::Warning) << "Journal of task " << as_quoted_single(contents.mark.task) << ": "
                                      << object_kind_word(entry.kind) << " " << as_quoted_single(entry.id)
                                      << " does not carry the task's mark and is not removed" << std::endl;
            continue;
        }
        add_object(plan, entry.kind, entry.id, object, kestrel_vm_id);
    }
    for (const ObjectKind kind : look_up) {
        std::vector<std::string> found;
        if (list_marked(api, kind, mark, found) != 0) {
            // The failed search is kept as an entry with an empty id, so a later run searches that
            // kind again.
            plan.kept.push_back({kind, ""});
            continue;
        }
        for (const auto& id : found) {
            MarkedObject object;
            // Each found object is shown once more to read its status, metadata and attachments.
            if (show_marked(api, kind, id, object) == 0 && object.exists) add_object(plan, kind, id, object, kestrel_vm_id);
        }
    }
    for (const auto& id : add_mapped_snapshots(api, plan, unmarked_snapshots))
        KS_LOG(KsLogLvl::Warning) << "Journal of task " << as_quoted_single(contents.mark.task) << ": snapshot "
                                  << as_quoted_single(id) << " does not carry the task's mark and is not removed"
                                  << std::endl;
    return plan;
}

void sweep_journal(curlAPI& api, const std::string& path, const std::string& kestrel_vm_id) {
    // O_NOFOLLOW refuses a symbolic link at the path; a journal that cannot be opened is skipped
    // silently.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const std::unique_ptr<const int, FileCloser> closer(&fd);
    // A run that holds the lock handles this journal now.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
    struct stat by_fd {};
    struct stat by_path {};
    // Comparing inode numbers tells whether the locked file is still the one named by the path.
    if (::fstat(fd, &by_fd) != 0 || ::lstat(path.c_str(), &by_path) != 0 || by_fd.st_ino != by_path.st_ino ||
        !S_ISREG(by_fd.st_mode))
        return;  // handled and removed by another run meanwhile
    // The owner and mode check uses the open file's own stat, so it covers the same file that is
    // read.
    if (std::string error; !ks_utils_common::is_private_to_user(by_fd, path, error)) {
        KS_LOG(KsLogLvl::Error) << "Task journal " << error << std::endl;
        return;
    }
    std::string text;
    JournalContents contents;
    // An unreadable journal stays in place, so the objects it names are not forgotten.
    if (!read_all(fd, text) || !parse_journal(text, contents)) {
        KS_LOG(KsLogLvl::Warning) << "Unreadable task journal " << as_quoted_single(path) << " is left alone"
                                  << std::endl;
        return;
    }
    // Only this proxy can tell whether the process runs: a journal another
    // Kestrel VM wrote (this one cloned or restored from its disk) may
    // belong to a task still running there.
    if (contents.mark.host != kestrel_vm_id) {
        KS_LOG(KsLogLvl::Warning) << "Task journal " << as_quoted_single(path) << " of task "
                                  << as_quoted_single(contents.mark.task) << " was written on Kestrel VM "
                                  << as_quoted_single(contents.mark.host) << ", not on this one: it is left alone"
                                  << std::endl;
        return;
    }
    // A task whose process may still run is skipped silently and its journal stays as it is.
    if (!process_has_ended(contents.mark)) return;

    const std::string owner = "task " + as_quoted_single(contents.mark.task) + " (process " +
                              std::to_string(contents.mark.pid) + ")";
    SweepPlan plan = plan_sweep(api, contents, kestrel_vm_id);
    // When the plan holds only images, the tally and its report are skipped and only the image
    // step below runs.
    if (!plan.servers.empty() || !plan.snapshots.empty() || !plan.volumes.empty()) {
        KS_LOG(KsLogLvl::Info) << "Removing what the ended " << owner << " left in the cloud: "
                               << plan.servers.size() << " server(s), " << plan.snapshots.size() << " snapshot(s), "
                               << plan.volumes.size() << " volume(s)" << std::endl;
        DeletionTally tally;
        // Deletions are counted by the tally rather than by the watch the API had, which is put
        // back once they are done.
        ObjectWatch* const saved = api.watch;
        api.watch = &tally;
        // A server a restore was making: its volumes are not the sweep's to remove.
        for (const auto& id : plan.servers) (void)api.delete_server(id);
        // remove_settled_first gets the backup's transitional statuses and a callback that passes
        // the snapshots and volumes it is handed, with this Kestrel VM's id, to
        // clean_after_backup.
        remove_settled_first(api, plan.snapshots, plan.volumes, backup_transitional_statuses(),
                             [&](const std::vector<std::string>& snapshots, std::vector<volume_attachment_status>& volumes) {
                                 api.clean_after_backup(snapshots, volumes, kestrel_vm_id);
                             });
        api.watch = saved;
        // An object counts as removed only when the tally saw its deletion accepted; any other
        // object is kept in the journal. A plan of 2 volumes of which the service accepted 1 logs
        // one Info and one Warning, and keeps one volume entry.
        const auto report = [&](ObjectKind kind, const std::string& id) {
            if (std::find(tally.gone.begin(), tally.gone.end(), JournalEntry{kind, id}) != tally.gone.end()) {
                KS_LOG(KsLogLvl::Info) << "Removed " << object_kind_word(kind) << " " << as_quoted_single(id) << " left by "
                                       << owner << std::endl;
            } else {
                KS_LOG(KsLogLvl::Warning) << "Unable to remove " << object_kind_word(kind) << " " << as_quoted_single(id)
                                          << " left by " << owner << "; a later run tries again" << std::endl;
                plan.kept.push_back({kind, id});
            }
        };
        for (const auto& id : plan.servers) report(ObjectKind::server, id);
        for (const auto& entry : plan.volumes) report(ObjectKind::volume, entry.volume_id);
        for (const auto& id : plan.snapshots) report(ObjectKind::snapshot, id);
    }
    // An image goes last: while one of its snapshots is left, its mapping is
    // what finds that snapshot again.
    const bool snapshots_left = std::any_of(plan.kept.begin(), plan.kept.end(),
                                            [](const JournalEntry& entry) { return entry.kind == ObjectKind::snapshot; });
    // When any snapshot is kept, whether its removal failed just now or it could not be looked up,
    // every image is kept untouched as well.
    for (const auto& id : plan.images) {
        if (snapshots_left) {
            plan.kept.push_back({ObjectKind::image, id});
            continue;
        }
        // Images are deleted directly rather than through the tally; only the return code decides.
        if (api.delete_image(id) == 0) {
            KS_LOG(KsLogLvl::Info) << "Removed image " << as_quoted_single(id) << " left by " << owner << std::endl;
        } else {
            KS_LOG(KsLogLvl::Warning) << "Unable to remove image " << as_quoted_single(id) << " left by " << owner
                                      << "; a later run tries again" << std::endl;
            plan.kept.push_back({ObjectKind::image, id});
        }
    }
    std::string error;
    // With nothing kept, the journal is unlinked while it is still locked. A failed unlink only
    // warns, and the next sweep finds the journal again.
    if (plan.kept.empty()) {
        if (::unlink(path.c_str()) != 0)
            KS_LOG(KsLogLvl::Warning) << "Unable to delete task journal " << as_quoted_single(path) << std::endl;
        return;
    }
    // Otherwise the journal is rewritten with only the kept entries and its mark unchanged.
    contents.entries = plan.kept;
    if (!replace_file(path, journal_text(contents), error)) KS_LOG(KsLogLvl::Warning) << error << std::endl;
}

}  // namespace

// Snapshots are adopted before volumes; an exception is logged, and whatever was adopted before it
// stays.
void adopt_lost_objects(curlAPI& api, TaskJournal& journal, std::vector<std::string>& snapshot_ids,
                        std::vector<volume_attachment_status>& volumes) noexcept {
    try {
        adopt(api, journal, ObjectKind::snapshot, &snapshot_ids, volumes);
        adopt(api, journal, ObjectKind::volume, &snapshot_ids, volumes);
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
}

void adopt_lost_objects(curlAPI& api, TaskJournal& journal, std::vector<volume_attachment_status>& volumes) noexcept {
    try {
        adopt(api, journal, ObjectKind::volume, nullptr, volumes);
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
}

void sweep_stale_journals(curlAPI& api, const std::string& kestrel_vm_id) noexcept {
    try {
        const std::string dir = journal_directory();
        // Journals in a directory another user can write to could name
        // anybody's objects.
        struct stat status {};
        if (::lstat(dir.c_str(), &status) != 0) return;  // no run has written one yet
        // lstat does not follow links, so the path must itself be a directory, and it must be
        // private to this user. refusal is empty when only the type check failed, which picks the
        // message.
        if (std::string refusal; !S_ISDIR(status.st_mode) || !ks_utils_common::is_private_to_user(status, dir, refusal)) {
            KS_LOG(KsLogLvl::Error) << "Task journal directory "
                                    << (refusal.empty() ? dir + " is not a directory" : refusal) << std::endl;
            return;
        }
        std::vector<std::string> names;
        std::error_code error;
        // Names are collected first and swept after the scan, so journals removed or replaced by
        // the sweep do not disturb the iteration. A read error of the directory ends the scan with
        // the names found so far.
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            // Only files named openstack.*.journal are taken.
            if (name.starts_with("openstack.") && name.ends_with(".journal")) names.push_back(name);
        }
        // sweep_journal catches nothing itself, so an exception thrown while sweeping one journal
        // ends the sweep of those after it and is logged below.
        for (const auto& name : names) sweep_journal(api, dir + "/" + name, kestrel_vm_id);
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
}

}  // namespace kestrel::openstack
