/*
 * Implements GuestFreeze by sending guest-fsfreeze-freeze, guest-fsfreeze-status and
 * guest-fsfreeze-thaw through agent_command to the target that aim sets, so aim must run before
 * freeze. asked_ marks a freeze that was requested and not yet thawed, and while it is true the
 * shutdown holding for frozen_guest stays set. answered_ marks that the freeze answered, so thaw
 * can measure the window from frozen_at_. When freeze fails it either thaws the guest or clears
 * the holding itself. thaw retries once, then clears both flags and the holding whatever the agent
 * says, and reports only through the log.
 */
#include "openstack_module/guest_freeze.h"

#include <exception>
#include <utility>

#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_module/guest_agent.h"
#include "utils/quoting.h"
#include "utils/shutdown.h"

namespace kestrel::openstack {

namespace {

// Trims virsh's error text before quoting it, so a trailing newline does not end up inside the
// quotes; code 1 gives "virsh returned 1: " followed by the trimmed text as as_quoted_single
// renders it.
std::string failure_text(int code, std::string output) {
    boost::algorithm::trim(output);
    return "virsh returned " + std::to_string(code) + ": " + as_quoted_single(output);
}

}  // namespace

void GuestFreeze::aim(std::string server_id, std::string hypervisor_address, std::string instance_name) {
    server_id_ = std::move(server_id);
    hypervisor_address_ = std::move(hypervisor_address);
    instance_name_ = std::move(instance_name);
}

bool GuestFreeze::freeze(std::string& why) {
    // The flags and the holding are set before the request goes out: a shutdown that arrives while
    // virsh runs must already count the guest as held, since the agent may freeze it even when no
    // answer comes back.
    asked_ = true;
    answered_ = false;
    shutdown::set_holding(shutdown::Holding::frozen_guest, true);
    std::string output;
    const int code = agent_command(hypervisor_address_, instance_name_, "guest-fsfreeze-freeze", output);
    long long frozen = 0;
    // Success needs both a zero exit and an answer of the form {"return": N}; any other answer is
    // handled like a failure.
    if (code == 0 && read_agent_count(output, frozen)) {
        frozen_at_ = Clock::now();
        answered_ = true;
        KS_LOG(KsLogLvl::Info) << "File systems of server " << as_quoted_single(server_id_)
                               << " frozen through the guest agent: " << frozen << std::endl;
        return true;
    }
    // A zero exit with an unreadable answer reports that answer; a nonzero exit reports virsh's
    // code and its error text.
    why = code == 0 ? "unexpected answer " + as_quoted_single(output) : failure_text(code, output);
    // A refused freeze leaves the guest as it was; one whose answer was lost
    // may have frozen it. Under a shutdown the clean-up asks.
    const std::string now = shutdown::requested() ? "frozen" : status();
    // thaw() clears asked_ and the holding itself, so this return skips the lines below.
    if (now == "frozen") {
        (void)thaw();
        return false;
    }
    if (now.empty()) {
        // An agent that answers nothing (none in the guest, most often)
        // froze nothing it could thaw now either: a Warning, not an Error.
        std::string ignored;
        if (!thaw_once(ignored))
            KS_LOG(KsLogLvl::Warning) << "The guest agent of server " << as_quoted_single(server_id_)
                                      << " answers neither the freeze nor its status; should the guest have frozen, "
                                         "it stays frozen until its agent is sent guest-fsfreeze-thaw"
                                      << std::endl;
    }
    // Reached for "thawed", for any other status than "frozen", and for no status at all: the
    // guest is taken as not held, so the flag and the holding are dropped here rather than through
    // thaw().
    asked_ = false;
    shutdown::set_holding(shutdown::Holding::frozen_guest, false);
    return false;
}

// Returns the answer's "return" member only when it is a string; a virsh failure, bad JSON, a
// non-object answer or a missing or non-string member all give empty, which freeze takes as the
// agent not saying.
std::string GuestFreeze::status() {
    std::string output;
    if (agent_command(hypervisor_address_, instance_name_, "guest-fsfreeze-status", output) != 0)
        return {};
    boost::system::error_code ec;
    const boost::json::value answer = boost::json::parse(output, ec);
    if (ec || !answer.is_object()) return {};
    const auto* value = answer.get_object().if_contains("return");
    if (value == nullptr || !value->is_string()) return {};
    return std::string(value->get_string());
}

bool GuestFreeze::thaw_once(std::string& why) {
    std::string output;
    const int code = agent_command(hypervisor_address_, instance_name_, "guest-fsfreeze-thaw", output);
    long long thawed = 0;
    if (code == 0 && read_agent_count(output, thawed)) return true;
    why = code == 0 ? "unexpected answer " + as_quoted_single(output) : failure_text(code, output);
    return false;
}

bool GuestFreeze::thaw() noexcept {
    // When nothing was asked, or an earlier thaw already ran, this returns at once, so repeated
    // calls send no second thaw.
    if (!asked_) return true;
    try {
        // Children started now would end at once: the clean-up thaws instead.
        if (shutdown::interrupting() && !shutdown::cleaning_up()) shutdown::safe_point();
        // Checked again because safe_point may have run the clean-up, and with it a thaw that
        // cleared asked_.
        if (!asked_) return true;
        // window_ is measured only when the freeze answered; otherwise it keeps its last value.
        if (answered_) {
            window_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - frozen_at_);
            answered_ = false;
        }
        std::string why;
        bool thawed = thaw_once(why);
        // One retry with the same request; why keeps the second failure's text.
        if (!thawed) thawed = thaw_once(why);
        // The flag and the holding are dropped even when both tries fail, so a later thaw() call
        // returns at once and the Error below is the only trace.
        asked_ = false;
        shutdown::set_holding(shutdown::Holding::frozen_guest, false);
        if (thawed) {
            KS_LOG(KsLogLvl::Info) << "File systems of server " << as_quoted_single(server_id_) << " thawed after "
                                   << window_.count() << " ms frozen" << std::endl;
            return true;
        }
        KS_LOG(KsLogLvl::Error) << "Unable to thaw the file systems of server " << as_quoted_single(server_id_)
                                << " through the guest agent of " << as_quoted_single(instance_name_) << " (" << why
                                << "): the guest stays frozen until its agent is sent guest-fsfreeze-thaw";
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << "Unable to thaw the file systems of server " << as_quoted_single(server_id_)
                                << ": exception: " << e.what();
    }
    return false;
}

}  // namespace kestrel::openstack
