#!/usr/bin/env bash
# Integration stage: the real program against real OpenStack services
# (Keystone, Nova with the fake compute driver, Placement, Cinder with the fake
# volume driver, from Debian packages) on loopback. Installs the packages when
# missing, starts the services in a fresh state directory, builds the program
# and the test, runs the test, and stops every service by its process id at
# the end, also after a failure or a signal. Needs root.
#
#   integration/run.sh            KESTREL_SKIP_INTEGRATION=1 skips it
#
# Build and state go to $KESTREL_INTEGRATION_BUILD (default build-integ); the
# services' logs stay in its openstack-state/ until the next run. The program
# and the ksfd stand-in are built there too, unless
# $KESTREL_INTEGRATION_PROGRAM_BUILD names a build tree of the project that has
# them (CI passes the one the tests have just built).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "${KESTREL_SKIP_INTEGRATION:-0}" == 1 ]]; then
  echo "integration: skipped (KESTREL_SKIP_INTEGRATION=1)"
  exit 0
fi
started=$(date +%s)
build="${KESTREL_INTEGRATION_BUILD:-$here/build-integ}"
program_build="${KESTREL_INTEGRATION_PROGRAM_BUILD:-$build}"
state="$build/openstack-state"
services="$here/integration/openstack-local"

stop_services() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [[ -d "$state/pids" || -f "$state/keystone/keystone.pid" ]]; then
    "$services/stop-nova-cinder.sh" "$state" --with-keystone >&2 || true
  fi
  echo "integration: wall time $(( $(date +%s) - started )) s, status $status" >&2
  exit "$status"
}
trap stop_services EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# Build first: a compile error should not cost the services' start.
"$here/scripts/install-deps.sh"
if [[ "$program_build" == "$build" ]]; then
  cmake -S "$here" -B "$build" -G Ninja -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF >/dev/null
fi
ninja -C "$program_build" -j2 ks_module_openstack ksfd
cmake -S "$here/integration" -B "$build/integration" -G Ninja >/dev/null
ninja -C "$build/integration" -j2 integration_test

mkdir -p "$build"
rm -rf "$state"
mkdir -p "$state"
"$services/start-nova-cinder.sh" "$state" >/dev/null
# shellcheck disable=SC1091
. "$state/keystone/env.sh"
# shellcheck disable=SC1091
. "$state/env-nova-cinder.sh"

KESTREL_PROGRAM="$program_build/ks_module_openstack" KESTREL_KSFD="$program_build/standins/ksfd" \
  "$build/integration/integration_test" --gtest_color=no
