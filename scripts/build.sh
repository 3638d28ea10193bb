#!/usr/bin/env bash
# Configures and builds one build tree:
#   build.sh [DIR] [--target NAME...] [extra cmake args...]
# Without --target, everything (the program, tests, fuzz replays, benchmarks).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$here/build}"; shift || true
targets=()
if [[ ${1:-} == --target ]]; then
  shift
  while (($#)) && [[ $1 != -* ]]; do targets+=("$1"); shift; done
fi
cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" ${targets[@]+--target "${targets[@]}"}
