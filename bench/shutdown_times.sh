#!/usr/bin/env bash
# Time from SIGTERM to exit in each phase of a backup and a restore, for one
# or several builds of the program. The program tests that stop the module in
# each phase print "[ shutdown ] SIGTERM to exit during <phase>: <n> ms"; this
# script runs them with each given program in place of the test build's own
# (bound over it in a private mount namespace, so nothing outside changes)
# and prints one markdown table of the medians. Needs root.
#
#   bench/shutdown_times.sh [--build-dir DIR] [--runs N] [LABEL=PROGRAM]...
#
# DIR is a test build tree with test_program built (default: build in the
# checkout); without LABEL=PROGRAM its own program is measured. A test's
# failed checks do not stop the script (an older program may well fail them);
# a phase a program never reached reads "n/a". Progress goes to standard error.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$repo/build"
runs=3
programs=()

say() { echo "shutdown_times.sh: $*" >&2; }
usage() { sed -n '9,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }

while (($#)); do
  case "$1" in
    --build-dir) (($# >= 2)) || usage; build_dir="$(realpath -m -- "$2")"; shift 2 ;;
    --runs) (($# >= 2)) && [[ "$2" =~ ^[1-9][0-9]*$ ]] || usage; runs=$2; shift 2 ;;
    -h|--help) usage ;;
    *=*) programs+=("$1"); shift ;;
    *) say "unknown argument '$1'"; usage ;;
  esac
done

tests="$build_dir/tests/program/test_program"
target="$build_dir/ks_module_openstack"
[[ -x "$tests" && -x "$target" ]] || { say "$tests or $target missing: build test_program first"; exit 1; }
((${#programs[@]})) || programs=("this=$target")
[[ $(id -u) == 0 ]] || { say "needs root (a private mount namespace)"; exit 1; }

# The tests that stop the module in each phase.
filter="OpenstackShutdown.HeldAnswerIsAbortedAndNothingStays"
filter+=":OpenstackBackupProgram.TerminatedBackupLeavesNothing"
filter+=":OpenstackBackupProgram.TerminatedWhileArchivingLeavesNothing"
filter+=":OpenstackRestoreSignal.TerminatedDuringTheVolumeWaitOrTheCopyLeavesNoVolume"
filter+=":OpenstackRestoreSignal.TerminatedRestoreLeavesNoVolumeBehind"
filter+=":OpenstackShutdown.ArchiverThatIgnoresSigtermIsKilledBeforeAnyDetach"
filter+=":OpenstackRestoreSignal.EarlySignalWithNothingMadeEndsAtOnce"

work="$(mktemp -d "${TMPDIR:-/tmp}/ks_shutdown_times_XXXXXX")"
trap 'rm -rf -- "$work"' EXIT

labels=()
for entry in "${programs[@]}"; do
  label="${entry%%=*}" program="$(realpath -- "${entry#*=}")"
  [[ -x "$program" ]] || { say "$program is not a program"; exit 1; }
  labels+=("$label")
  for ((run = 1; run <= runs; run++)); do
    say "$label: run $run of $runs"
    unshare --mount --propagation private -- sh -c 'mount --bind "$1" "$2" && exec "$3" --gtest_filter="$4"' \
      sh "$program" "$target" "$tests" "$filter" >"$work/$label.$run.log" 2>&1 || true
    sed -n 's/^\[ shutdown \] SIGTERM to exit during \(.*\): \([0-9]*\) ms$/\1\t\2/p' "$work/$label.$run.log" \
      >>"$work/$label.times"
  done
done

# One row per phase, in the order the first program met them; medians in seconds.
python3 - "$work" "${labels[@]}" <<'PY'
import statistics, sys
work, labels = sys.argv[1], sys.argv[2:]
times, phases = {}, []
for label in labels:
    try:
        lines = open(f"{work}/{label}.times").read().splitlines()
    except FileNotFoundError:
        lines = []
    for line in lines:
        phase, ms = line.split("\t")
        if phase not in phases:
            phases.append(phase)
        times.setdefault((label, phase), []).append(int(ms))
print("| SIGTERM during | " + " | ".join(labels) + " |")
print("|---|" + "---:|" * len(labels))
for phase in phases:
    cells = []
    for label in labels:
        got = times.get((label, phase))
        cells.append("%.2f s" % (statistics.median(got) / 1000) if got else "n/a")
    print(f"| {phase} | " + " | ".join(cells) + " |")
PY
