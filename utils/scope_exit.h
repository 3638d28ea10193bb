#pragma once
// A clean-up that runs when its scope ends, by a return or an exception,
// unless the scope released it after success (LLVM's scope_exit, ccache's
// DEFER). It can start disarmed and be armed once there is something to
// clean up.
#include <utility>

namespace kestrel {

template <typename Callable>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Callable callable, bool armed = true) : callable_(std::move(callable)), armed_(armed) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (armed_) callable_();
    }

    /// From now on the end of the scope runs the clean-up.
    void arm() noexcept { armed_ = true; }
    /// The scope succeeded: its end runs nothing.
    void release() noexcept { armed_ = false; }

private:
    Callable callable_;
    bool armed_;
};

}  // namespace kestrel
