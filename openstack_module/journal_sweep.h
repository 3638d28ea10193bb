#pragma once
// Removing, by the task's mark, what no running process will remove: objects
// whose create answer was lost, and the objects named in the journals of runs
// that were killed.
#include <string>
#include <vector>

#include "openstack_api/curl_api.h"
#include "openstack_module/task_journal.h"

namespace kestrel::openstack {

/// For every create of `journal` whose answer never came, looks the objects
/// of that kind up by the mark and adds those not yet known to
/// `snapshot_ids` or `volumes` (not attached), so that the clean-up that
/// follows removes them; the journal gets their ids. What is not found stays
/// in the journal for a later run. Failures are logged only.
void adopt_lost_objects(curlAPI& api, TaskJournal& journal, std::vector<std::string>& snapshot_ids,
                        std::vector<volume_attachment_status>& volumes) noexcept;
/// The same for a task that makes volumes only.
void adopt_lost_objects(curlAPI& api, TaskJournal& journal, std::vector<volume_attachment_status>& volumes) noexcept;

/// Handles every journal in journal_directory() written on `kestrel_vm_id`
/// whose process has ended (another Kestrel VM's journal: one Warning):
/// each object it names that still carries its mark is detached from the
/// Kestrel VM and deleted (one log line each), every object of the mark is
/// looked up for a create whose answer was lost, and an object the cloud no
/// longer has is dropped without a word. The journal is then deleted, or
/// rewritten with what could not be removed. Journals of running processes
/// and those another run is handling are left alone. Failures are logged only.
void sweep_stale_journals(curlAPI& api, const std::string& kestrel_vm_id) noexcept;

}  // namespace kestrel::openstack
