#pragma once
// Holds SIGINT and SIGTERM back for a short stretch of the main thread.
#include <signal.h>

namespace kestrel::openstack {

/// While it lives, SIGINT and SIGTERM stay pending; the previous signal mask
/// comes back when it goes. A shutdown signal that arrived between the request
/// that makes a cloud object and the recording of its id would let the
/// signal's clean-up miss that object; the request is bounded by the client's
/// time-out, so holding the signals for that stretch only delays the shutdown.
class ShutdownSignalsHeld {
public:
    ShutdownSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~ShutdownSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    ShutdownSignalsHeld(const ShutdownSignalsHeld&) = delete;
    ShutdownSignalsHeld& operator=(const ShutdownSignalsHeld&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace kestrel::openstack
