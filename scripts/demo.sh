#!/usr/bin/env bash
# Installs what is needed, builds what the demo runs and runs the main job.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/install-deps.sh"
# Only the program and the archiver's stand-in: the tests, fuzz replays and
# benchmarks of the same tree are scripts/test.sh's and bench/run.sh's work.
"$here/scripts/build.sh" "$here/build" --target ks_module_openstack ksfd
"$here/build/ks_module_openstack" --version
# The main job on the bundled local cloud: client check, server listing, full
# backup of a running server with two volumes, restore under a new name, and a
# summary; everything it makes lives in a temporary directory it removes.
# Volumes are loop devices inside a private mount namespace, hence root.
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
exec $SUDO python3 "$here/demo/kestrel_demo.py" \
  --program "$here/build/ks_module_openstack" --ksfd "$here/build/standins/ksfd" "$@"
