/*
 * Keeps the task journal on disk. TaskJournal holds the mark and the entries in memory, and every
 * change to them goes through save(). save() rewrites the whole file with journal_text through
 * replace_file, or removes the file when no entry is left. The ObjectWatch calls come in order:
 * creating (an entry with an empty id, saved before the request goes out), then created or
 * refused, and later deleted or keep. parse_journal reads back what journal_text writes. watch_for
 * or set_mark must run first: until path_ is set, save fails, so creating refuses every create.
 */
#include "openstack_module/task_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "utils/kestrel_root.h"
#include "utils/private_path.h"
#include "utils/shutdown.h"

namespace kestrel::openstack {

namespace json = boost::json;

namespace {

// Reads errno when called, so it must be built right after the failing call, before another system
// call can change errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes `dir` unless it is there; refuses anything but a directory.
bool make_directory(const std::string& dir, mode_t mode, std::string& error) {
    // EEXIST is let through because the lstat below decides whether what is already there can be
    // used; lstat, not stat, so a symbolic link to a directory is refused as well.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        error = errno_text("cannot make " + dir);
        return false;
    }
    struct stat status {};
    if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    return true;
}

}  // namespace

// start goes in as a decimal string because parse_journal demands a string there (as_string throws
// on a JSON number) and reads it back with stoull; the newline ends the file's single line.
std::string journal_text(const JournalContents& contents) {
    json::array objects;
    for (const auto& entry : contents.entries)
        objects.push_back(json::object{{"kind", object_kind_word(entry.kind)}, {"id", entry.id}});
    const auto& mark = contents.mark;
    return json::serialize(json::object{{"task", mark.task},
                                        {"pid", mark.pid},
                                        {"start", std::to_string(mark.start)},
                                        {"host", mark.host},
                                        {"objects", objects}}) +
           "\n";
}

// A missing key, a value of the wrong JSON type or an unreadable number throws inside the try and
// yields false, as do an unknown kind word and a pid of 0 or below; `contents` is assigned only
// after everything was read, so on false it keeps its old value.
bool parse_journal(const std::string& text, JournalContents& contents) {
    try {
        const json::value document = json::parse(text);
        const auto& top = document.as_object();
        JournalContents read;
        read.mark.task = std::string(top.at("task").as_string());
        read.mark.pid = static_cast<pid_t>(top.at("pid").as_int64());
        read.mark.start = std::stoull(std::string(top.at("start").as_string()));
        read.mark.host = std::string(top.at("host").as_string());
        for (const auto& item : top.at("objects").as_array()) {
            ObjectKind kind{};
            if (!object_kind_of(std::string(item.at("kind").as_string()), kind)) return false;
            read.entries.push_back({kind, std::string(item.at("id").as_string())});
        }
        // A pid of 0 or less names no process, so such a file is not taken for a journal.
        if (read.mark.pid <= 0) return false;
        contents = std::move(read);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string journal_directory() { return kestrel::root_path("var/kestrel-journal"); }

std::string journal_file_name(const TaskMark& mark) {
    return "openstack." + std::to_string(mark.pid) + "." + std::to_string(mark.start) + ".journal";
}

// For "/a/b.journal" the temporary is "/a/b.journal.new" and the directory synced is "/a"; a path
// without '/' uses "." as its directory.
bool replace_file(const std::string& path, const std::string& text, std::string& error) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string temporary = path + ".new";
    (void)::unlink(temporary.c_str());
    // The leftover temporary was unlinked just above because O_EXCL would otherwise fail on it;
    // O_NOFOLLOW refuses a link planted at that name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno_text("cannot create " + temporary);
        return false;
    }
    bool written = true;
    // Loops until every byte is written: EINTR retries, and any other error or a zero-byte write
    // ends the loop with written false.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so the rename never makes visible a file whose
    // contents are not yet on disk.
    if (!written || ::fsync(fd) != 0) {
        error = errno_text("cannot write " + temporary);
        (void)::close(fd);
        (void)::unlink(temporary.c_str());
        return false;
    }
    (void)::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno_text("cannot rename " + temporary);
        (void)::unlink(temporary.c_str());
        return false;
    }
    // The rename itself must survive a crash of the host.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to open or sync the directory does not fail the call, because the new file is
    // already in place under `path`.
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        (void)::close(dir_fd);
    }
    return true;
}

// Only the first call sets the mark; later calls, whatever task or host they pass, return the same
// watch with the first mark.
ObjectWatch* TaskJournal::watch_for(const std::string& task, const std::string& host) {
    if (path_.empty()) set_mark(TaskMark::of_this_process(task, host));
    return this;
}

// The metadata and the file path are both derived from the mark here, so they always match;
// calling it again moves the path and leaves any file at the old path where it is.
void TaskJournal::set_mark(const TaskMark& mark) {
    contents_.mark = mark;
    metadata_ = contents_.mark.metadata();
    path_ = journal_directory() + "/" + journal_file_name(contents_.mark);
}

bool TaskJournal::creating(ObjectKind kind) {
    // Without its start time a later run could take this process for ended
    // (its pid reused) and remove what it is still making.
    if (contents_.mark.start == 0) {
        KS_LOG(KsLogLvl::Error) << "task journal: the start time of process " << contents_.mark.pid
                                << " is unknown: nothing is made in the cloud without it" << std::endl;
        return false;
    }
    // The entry is saved before true is returned, so the file names the create before the request
    // is sent; if the save fails, the entry is taken back and the create refused.
    contents_.entries.push_back({kind, ""});
    if (save()) return true;
    contents_.entries.pop_back();
    return false;
}

void TaskJournal::created(ObjectKind kind, const std::string& id) {
    // Fills the first id-less entry of this kind; with none (the create was not announced through
    // creating), the object is added with its id. A failed save is only logged.
    const auto lost = std::find(contents_.entries.begin(), contents_.entries.end(), JournalEntry{kind, ""});
    if (lost != contents_.entries.end()) lost->id = id;
    else contents_.entries.push_back({kind, id});
    (void)save();
}

// Drops one id-less entry of the kind; when there is none, nothing changes and nothing is written.
void TaskJournal::refused(ObjectKind kind) {
    const auto lost = std::find(contents_.entries.begin(), contents_.entries.end(), JournalEntry{kind, ""});
    if (lost == contents_.entries.end()) return;
    contents_.entries.erase(lost);
    (void)save();
}

// Deleting and keeping both just drop the entry; an id the journal does not hold changes nothing
// and writes nothing.
void TaskJournal::deleted(ObjectKind kind, const std::string& id) { keep(kind, {id}); }

// An empty id never matches, so the id-less entries of lost creates are never reported as known.
bool TaskJournal::knows(ObjectKind kind, const std::string& id) const {
    return !id.empty() &&
           std::find(contents_.entries.begin(), contents_.entries.end(), JournalEntry{kind, id}) != contents_.entries.end();
}

// Entries without an id are never dropped here, so lost creates stay recorded; the file is
// rewritten only when an entry was removed.
void TaskJournal::keep(ObjectKind kind, const std::vector<std::string>& ids) {
    const auto before = contents_.entries.size();
    std::erase_if(contents_.entries, [&](const JournalEntry& entry) {
        return entry.kind == kind && !entry.id.empty() && std::find(ids.begin(), ids.end(), entry.id) != ids.end();
    });
    if (contents_.entries.size() != before) (void)save();
}

// Collects the ids first, then drops them through keep. E.g. entries {volume a, volume "",
// snapshot b} with kind volume return {a} and leave {volume "", snapshot b}.
std::vector<std::string> TaskJournal::keep_all(ObjectKind kind) {
    std::vector<std::string> ids;
    for (const auto& entry : contents_.entries)
        if (entry.kind == kind && !entry.id.empty()) ids.push_back(entry.id);
    keep(kind, ids);
    return ids;
}

// Counts the entries equal to {kind, ""}, each a create whose answer never came.
std::size_t TaskJournal::lost(ObjectKind kind) const {
    return static_cast<std::size_t>(std::count(contents_.entries.begin(), contents_.entries.end(), JournalEntry{kind, ""}));
}

bool TaskJournal::save() {
    // Told before the file changes: a shutdown must not take the task for
    // one with nothing to remove while a create is on its way.
    kestrel::shutdown::set_holding(kestrel::shutdown::Holding::cloud_objects, !contents_.entries.empty());
    // Without a mark there is no file to write, so every save fails until watch_for or set_mark
    // has run.
    if (path_.empty()) return false;
    std::string error;
    if (contents_.entries.empty()) {
        // A journal that is already gone (ENOENT) counts as removed.
        if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return true;
        error = errno_text("cannot remove " + path_);
    } else if (make_directory(kestrel::root_path("var"), 0755, error) &&
               ks_utils_common::make_private_directory(journal_directory(), 0700, error) &&
               replace_file(path_, journal_text(contents_), error)) {
        return true;
    }
    KS_LOG(KsLogLvl::Error) << "task journal: " << error;
    return false;
}

}  // namespace kestrel::openstack
