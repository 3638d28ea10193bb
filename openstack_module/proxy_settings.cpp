/*
 * Keeps one process-wide ProxySettings, a function-local static that holds defaults until
 * set_proxy_settings copies loaded values over it.
 */
#include "openstack_module/proxy_settings.h"

namespace kestrel::openstack {

namespace {

ProxySettings& current() {
    static ProxySettings settings;
    return settings;
}

}  // namespace

const ProxySettings& proxy_settings() { return current(); }

void set_proxy_settings(const ProxySettings& settings) { current() = settings; }

}  // namespace kestrel::openstack
