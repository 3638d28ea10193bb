// Answers of the QEMU guest agent through virsh: the "guest-exec" answer,
// then (after the answer separator) a "guest-exec-status" answer.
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
    return 0;
}
