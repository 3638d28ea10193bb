#!/usr/bin/env bash
# Static analysis of the project's own sources: clang-tidy with the checks of
# .clang-tidy and cppcheck with the suppressions of cppcheck-suppressions.txt,
# run side by side. Exits non-zero on any finding of either tool.
#
#   static-analysis.sh [--cppcheck-only] [BUILD_DIR]   (default: build-static)
#   KESTREL_STATIC_JOBS=N              clang-tidy processes (default 2)
#
# clang-tidy takes 15 to 25 minutes on two cores; cppcheck well under one, so
# CI runs cppcheck only and clang-tidy is run here before a larger change.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tidy_wanted=1
if [[ "${1:-}" == --cppcheck-only ]]; then
  tidy_wanted=0
  shift
fi
dir="${1:-$here/build-static}"
jobs="${KESTREL_STATIC_JOBS:-2}"

tidy_runner="$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)"
tidy="$(command -v clang-tidy-14 || command -v clang-tidy || true)"
if { [[ $tidy_wanted == 1 ]] && [[ -z "$tidy_runner" || -z "$tidy" ]]; } || ! command -v cppcheck >/dev/null; then
  echo "static-analysis: clang-tidy (with run-clang-tidy) and cppcheck are needed" >&2
  exit 2
fi

# The compilation database of the normal build. Configuring is enough: the
# only generated header comes from configure_file. One entry per source file,
# not per unity batch.
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DKESTREL_BUILD_TESTS=ON -DKESTREL_BUILD_BENCH=ON -DKESTREL_UNITY_BUILD=OFF >/dev/null

# Our source folders: every top-level folder but build trees and hidden ones.
folders="$(cd "$here" && find . -mindepth 1 -maxdepth 1 -type d ! -name 'build*' ! -name '.*' \
             -printf '%f\n' | sort | paste -sd'|')"
ours="^$here/($folders)/"

out="$dir/static-analysis"
rm -rf "$out" && mkdir -p "$out/cppcheck-cache"

# cppcheck is single-threaded and far quicker; it runs beside clang-tidy.
# Its system-header knowledge comes from the shipped library files, since it
# does not read /usr/include itself.
(
  rc=0
  cppcheck --project="$dir/compile_commands.json" \
    -i "$dir" --std=c++20 --enable=warning,performance,portability \
    --library=googletest,boost,posix,gnu,libcurl,openssl \
    --inline-suppr --suppressions-list="$here/cppcheck-suppressions.txt" \
    --cppcheck-build-dir="$out/cppcheck-cache" --error-exitcode=1 --quiet \
    --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
    >"$out/cppcheck.log" 2>&1 || rc=$?
  echo "$rc" >"$out/cppcheck.rc"
) &
cppcheck_pid=$!

tidy_rc=0
: >"$out/clang-tidy.raw"
if [[ $tidy_wanted == 1 ]]; then
  set +e
  "$tidy_runner" -clang-tidy-binary "$tidy" -p "$dir" -j "$jobs" -quiet \
    -header-filter="$ours" "$ours" >"$out/clang-tidy.raw" 2>"$out/clang-tidy.err"
  tidy_rc=$?
  set -e
fi
wait "$cppcheck_pid"
cppcheck_rc="$(cat "$out/cppcheck.rc")"

# Drop the runner's echo of each command and clang's counts; a header's
# finding is reported once, not once per source that includes it.
sed -e 's/\x1b\[[0-9;]*m//g' "$out/clang-tidy.raw" \
  | grep -vE "^$tidy |^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.|^Suppressed [0-9]+ warnings" \
  >"$out/clang-tidy.log" || true
tidy_findings="$(grep -E ': (warning|error): ' "$out/clang-tidy.log" | sort -u || true)"
cppcheck_findings="$(grep -E ': (error|warning|performance|portability|style|information): ' "$out/cppcheck.log" || true)"

status=0
if [[ -n "$tidy_findings" || $tidy_rc -ne 0 ]]; then
  cat "$out/clang-tidy.log"
  echo "clang-tidy: $(grep -c . <<<"$tidy_findings") distinct findings (exit $tidy_rc); details in $out/clang-tidy.log"
  status=1
elif [[ $tidy_wanted == 1 ]]; then
  echo "clang-tidy: clean"
else
  echo "clang-tidy: not run (--cppcheck-only)"
fi
if [[ -n "$cppcheck_findings" || $cppcheck_rc -ne 0 ]]; then
  cat "$out/cppcheck.log"
  echo "cppcheck: $(grep -c . <<<"$cppcheck_findings") findings (exit $cppcheck_rc)"
  status=1
else
  echo "cppcheck: clean"
fi
exit "$status"
