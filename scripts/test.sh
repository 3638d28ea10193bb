#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: first the normal
# build, then once more under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/install-deps.sh"

jobs="${KESTREL_TEST_JOBS:-2}"

"$here/scripts/build.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure -j "$jobs")

# cppcheck over our sources (clang-tidy is too slow for every run; see the script).
if [[ "${KESTREL_SKIP_STATIC:-0}" != 1 ]]; then
  "$here/scripts/static-analysis.sh" --cppcheck-only "$here/build-static"
fi

# A short fuzzing pass over every reader of outside input (clang).
if [[ "${KESTREL_SKIP_FUZZ:-0}" != 1 ]]; then
  "$here/scripts/fuzz.sh" --ci
fi

if [[ "${KESTREL_SKIP_SANITIZE:-0}" != 1 ]]; then
  "$here/scripts/build.sh" "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON -DKESTREL_BUILD_BENCH=OFF
  (cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs")
fi
