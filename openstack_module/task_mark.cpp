/*
 * Builds the task mark and reads process start times from /proc. of_this_process takes getpid and
 * that process's start time, and metadata turns the mark into the kestrel_* pairs put on cloud
 * objects. process_has_ended compares a recorded start time with the one /proc gives now.
 */
#include "openstack_module/task_mark.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace kestrel::openstack {

namespace {

// The block-storage service refuses longer metadata values.
std::string metadata_value(const std::string& value) { return value.substr(0, 255); }

}  // namespace

// pid and start are written as decimal text and are not cut; only task and host pass through
// metadata_value.
MetadataPairs TaskMark::metadata() const {
    return {{"kestrel_task", metadata_value(task)},
            {"kestrel_pid", std::to_string(pid)},
            {"kestrel_start", std::to_string(start)},
            {"kestrel_host", metadata_value(host)}};
}

TaskMark TaskMark::of_this_process(const std::string& task, const std::string& host) {
    // start stays 0 when /proc cannot be read, and TaskJournal::creating then refuses every
    // create.
    TaskMark mark{task, ::getpid(), 0, host};
    (void)process_start_time(mark.pid, mark.start);
    return mark;
}

bool process_start_time(pid_t pid, std::uint64_t& start) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold spaces and parentheses: count from
    // the last ')'. Field 3 is the state, field 22 the start time.
    const auto paren = text.rfind(')');
    if (text.empty() || paren == std::string::npos) return false;
    std::istringstream fields(text.substr(paren + 1));
    std::string field;
    std::string state;
    fields >> state;
    // A zombie ("Z") or dead ("X") state counts as no running process.
    if (state == "Z" || state == "X") return false;
    // Fields are numbered on from 4 after the state; a text with fewer than 22 fields leaves the
    // loop and yields false.
    for (int number = 4; number <= 22 && fields >> field; ++number) {
        if (number == 22) {
            try {
                start = std::stoull(field);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        }
    }
    return false;
}

// Ended also covers a pid with no process, or a zombie, since process_start_time fails for both.
bool process_has_ended(const TaskMark& mark) {
    std::uint64_t start = 0;
    return !process_start_time(mark.pid, start) || start != mark.start;
}

}  // namespace kestrel::openstack
