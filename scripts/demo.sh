#!/usr/bin/env bash
# Installs what is needed, builds the program and runs the main job.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build"
"$here/build/ks_module_openstack" --version
