#pragma once
// The task's journal: a file of its own under <root>/var/kestrel-journal/
// that lists every temporary object the task may have made in the cloud.
// An entry is written before the create request is sent (kind only), gets
// its id when the answer names it, and goes when the object is deleted or
// kept; the file goes with its last entry. A run killed with SIGKILL leaves
// its journal, and the next run removes what it names (journal_sweep.h).
#include <string>
#include <vector>

#include "openstack_api/object_watch.h"
#include "openstack_module/task_mark.h"

namespace kestrel::openstack {

/// One object: its id is empty while the create answer is outstanding or was lost.
struct JournalEntry {
    ObjectKind kind = ObjectKind::snapshot;
    std::string id;
    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

/// What a journal file holds.
struct JournalContents {
    TaskMark mark;
    std::vector<JournalEntry> entries;
};

/// The journal file's text (JSON), and its reader: false for anything that
/// is not a whole journal.
[[nodiscard]] std::string journal_text(const JournalContents& contents);
[[nodiscard]] bool parse_journal(const std::string& text, JournalContents& contents);

/// The directory of the journals: <root>/var/kestrel-journal.
[[nodiscard]] std::string journal_directory();
/// The file name of a process's journal: "openstack.<pid>.<start>.journal".
[[nodiscard]] std::string journal_file_name(const TaskMark& mark);

/// Replaces `path` with `text` so that a reader sees the old or the new file,
/// never a part: a new file (mode 0600) in the same directory, synced,
/// renamed over `path`, and the directory synced. False with `error` set.
[[nodiscard]] bool replace_file(const std::string& path, const std::string& text, std::string& error);

/// The journal of this process, told of objects by the clients it is set on.
class TaskJournal : public ObjectWatch {
public:
    /// Sets the mark on first use (later calls keep it) and returns the
    /// watch to set on a client: `api.watch = journal.watch_for(task, host)`.
    [[nodiscard]] ObjectWatch* watch_for(const std::string& task, const std::string& host);
    /// Sets the mark (watch_for does, with this process's). A mark without a
    /// start time (0: /proc did not tell it) refuses every create.
    void set_mark(const TaskMark& mark);

    [[nodiscard]] const MetadataPairs& mark() const override { return metadata_; }
    [[nodiscard]] bool creating(ObjectKind kind) override;
    void created(ObjectKind kind, const std::string& id) override;
    void refused(ObjectKind kind) override;
    void deleted(ObjectKind kind, const std::string& id) override;
    [[nodiscard]] bool knows(ObjectKind kind, const std::string& id) const override;

    /// Drops the entries of objects the task keeps (the volumes of a restore).
    void keep(ObjectKind kind, const std::vector<std::string>& ids);
    /// Drops every entry of `kind` that has an id; their ids.
    std::vector<std::string> keep_all(ObjectKind kind);
    /// Entries of `kind` without an id: creates whose answer never came.
    [[nodiscard]] std::size_t lost(ObjectKind kind) const;
    [[nodiscard]] const JournalContents& contents() const { return contents_; }
    /// The file, empty before the mark is set.
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    /// Writes the file, or removes it when no entry is left. False (logged).
    bool save();

    JournalContents contents_;
    MetadataPairs metadata_;
    std::string path_;
};

}  // namespace kestrel::openstack
