#pragma once
// The task's mark: metadata every temporary object of a task carries, so
// that the objects of one run of the module can be told from everything else
// in the project, also when the run never learnt their ids.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "openstack_api/object_watch.h"

namespace kestrel::openstack {

/// Who made an object: the task (-T), the process (pid and its start time,
/// which tells a reused pid apart) and the Kestrel VM it ran on.
struct TaskMark {
    std::string task;
    pid_t pid = 0;
    std::uint64_t start = 0;  ///< clock ticks after boot, as /proc/<pid>/stat gives it
    std::string host;

    /// The metadata pairs: kestrel_task, kestrel_pid, kestrel_start,
    /// kestrel_host. Values are cut to the 255 characters the service keeps.
    [[nodiscard]] MetadataPairs metadata() const;
    /// The mark of the calling process; `start` is 0 when /proc does not tell it.
    [[nodiscard]] static TaskMark of_this_process(const std::string& task, const std::string& host);

    friend bool operator==(const TaskMark&, const TaskMark&) = default;
};

/// Start time of process `pid` (field 22 of /proc/<pid>/stat); false when no
/// such process runs (or it is a zombie).
[[nodiscard]] bool process_start_time(pid_t pid, std::uint64_t& start);

/// Whether the process that made `mark` has ended: its pid is free, or taken
/// by a process that started at another time.
[[nodiscard]] bool process_has_ended(const TaskMark& mark);

}  // namespace kestrel::openstack
