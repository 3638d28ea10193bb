// Answers of the QEMU guest agent through virsh: the "guest-exec" answer,
// then (after the answer separator) a "guest-exec-status" answer, then a
// freeze or thaw answer (a count of file systems).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "openstack_module/guest_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    const auto answers = kestrel::fuzz::split(kestrel::fuzz::as_text(data, size), kestrel::fuzz::answer_separator);
    (void)kestrel::openstack::agent_pid_text(answers[0]);
    if (answers.size() > 1) {
        std::string exited;
        std::string exit_code;
        (void)kestrel::openstack::read_agent_exec_status("int run_script_inside_vm()", answers[1], exited, exit_code);
    }
    if (answers.size() > 2) {
        long long count = 0;
        (void)kestrel::openstack::read_agent_count(answers[2], count);
    }
    return 0;
}
