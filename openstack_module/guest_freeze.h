#pragma once
// A guest's file systems frozen through its QEMU guest agent while the disks
// of a server with a local root disk and volumes are taken, so that the
// volume snapshots and the root disk's image hold one quiesced moment. The
// thaw follows on every way out: the window's end, a failure or an exception
// (the window's scope_exit) and a shutdown (the module's clean-up, which
// runs on the main thread from a safe point).
#include <chrono>
#include <string>

namespace kestrel::openstack {

class GuestFreeze {
public:
    using Clock = std::chrono::steady_clock;

    /// The agent of `instance_name` on the hypervisor at `hypervisor_address`,
    /// for server `server_id` (named in messages).
    void aim(std::string server_id, std::string hypervisor_address, std::string instance_name);

    /// Asks the agent to freeze. True when it answered with the number of
    /// file systems frozen. False with the agent's or virsh's error in `why`;
    /// a guest that then says it is frozen is thawed at once, one whose agent
    /// does not say is sent one thaw (a Warning when that fails too).
    /// From the request on the guest counts as held for a shutdown.
    [[nodiscard]] bool freeze(std::string& why);
    /// Thaws a guest asked to freeze, or does nothing. Retried once; an agent
    /// that does not thaw is logged as an Error. With a shutdown pending and
    /// its clean-up not begun, the clean-up runs from here (and thaws) rather
    /// than a child the shutdown would end at once. True when the guest is
    /// known thawed.
    bool thaw() noexcept;

    /// A freeze was asked for and no thaw answered since.
    [[nodiscard]] bool asked() const noexcept { return asked_; }
    /// When the last freeze answered.
    [[nodiscard]] Clock::time_point frozen_at() const noexcept { return frozen_at_; }
    /// From the last freeze's answer to its thaw's request.
    [[nodiscard]] std::chrono::milliseconds window() const noexcept { return window_; }

private:
    bool thaw_once(std::string& why);
    // "frozen", "thawed", or empty when the agent does not say.
    std::string status();

    std::string server_id_;
    std::string hypervisor_address_;
    std::string instance_name_;
    bool asked_ = false;
    bool answered_ = false;
    Clock::time_point frozen_at_{};
    std::chrono::milliseconds window_{0};
};

}  // namespace kestrel::openstack
