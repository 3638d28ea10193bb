#!/usr/bin/env bash
# Builds the release configuration, runs every benchmark program of bench/
# several times and prints one markdown table of the medians, with the ratio
# to the reference measured in the same run where there is one.
#
#   bench/run.sh [--build-dir DIR] [--no-build] [--repetitions N] [--runs N]
#                [--min-time SECONDS] [--timeout SECONDS] [--only PROGRAM]...
#
# The table goes to standard output, progress to standard error. Exit status:
# 0 with the table; 1 when the build or a benchmark fails (its last output
# lines are shown); 2 for a usage error. Benchmarks that need root, loop
# devices and mount namespaces show "n/a" with the reason when the machine
# cannot give them those.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$repo/build-bench"
do_build=1
repetitions=5    # per in-process benchmark; the table shows their median
runs=21          # single runs of each started process (start-up rows)
min_time=""      # Google Benchmark's own default unless given
timeout_s=900    # per benchmark program
only=()          # bench_* programs to build and run; empty: all

usage() {
  sed -n '5,6p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
say() { echo "run.sh: $*" >&2; }
die() { say "$*"; exit 1; }
positive() { [[ "$2" =~ ^[1-9][0-9]*$ ]] || { say "$1 needs a positive whole number, not '$2'"; exit 2; }; }

while (($#)); do
  case "$1" in
    --build-dir) (($# >= 2)) || usage; build_dir="$(realpath -m -- "$2")"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --repetitions) (($# >= 2)) || usage; positive "$1" "$2"; repetitions=$2; shift 2 ;;
    --runs) (($# >= 2)) || usage; positive "$1" "$2"; runs=$2; shift 2 ;;
    --min-time)
      (($# >= 2)) || usage
      [[ "$2" =~ ^[0-9]+(\.[0-9]+)?$ ]] || { say "--min-time needs a number of seconds, not '$2'"; exit 2; }
      min_time=$2; shift 2 ;;
    --timeout) (($# >= 2)) || usage; positive "$1" "$2"; timeout_s=$2; shift 2 ;;
    --only) (($# >= 2)) || usage; only+=("$2"); shift 2 ;;
    -h|--help) usage ;;
    *) say "unknown argument '$1'"; usage ;;
  esac
done

for tool in cmake ninja python3 timeout; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs the tools)"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/ks_bench_report_XXXXXX")"
trap 'rm -rf -- "$work"' EXIT

# Every bench_*.cpp is a program (bench/CMakeLists.txt builds them by glob).
programs=()
for src in "$repo"/bench/bench_*.cpp; do
  [[ -e "$src" ]] || continue
  name="${src##*/}"
  name="${name%.cpp}"
  [[ ${#only[@]} == 0 || " ${only[*]} " == *" $name "* ]] && programs+=("$name")
done
((${#programs[@]})) || die "no bench/bench_*.cpp found${only[*]+ for --only ${only[*]}}"

if ((do_build)); then
  say "configuring $build_dir (Release)"
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=ON >"$work/cmake.log" 2>&1 ||
    { tail -n 30 "$work/cmake.log" >&2; die "configuration of $build_dir failed"; }
  say "building ${programs[*]} ks_module_openstack"
  ninja -C "$build_dir" -j "${BENCH_JOBS:-2}" ks_module_openstack "${programs[@]}" >"$work/build.log" 2>&1 ||
    { grep -E -B2 -A8 'error|FAILED' "$work/build.log" | tail -n 60 >&2; die "build failed"; }
fi
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
[[ "$build_type" == Release ]] || die "$build_dir is not a Release build (CMAKE_BUILD_TYPE '$build_type')"

# Runs one program; its JSON results land in $work/NAME.json, a skip (exit
# 77: no root, loop devices or mount namespaces) in $work/NAME.skip.
run_program() {
  local name=$1 count=$2 exe="$build_dir/bench/$1"
  [[ -x "$exe" ]] || die "$exe missing (build it, or drop --no-build)"
  local args=(--benchmark_repetitions="$count" --benchmark_report_aggregates_only=true
              --benchmark_enable_random_interleaving=true
              --benchmark_out="$work/$name.json" --benchmark_out_format=json)
  [[ -n "$min_time" ]] && args+=(--benchmark_min_time="$min_time")
  say "running $name ($count repetitions)"
  local rc=0
  # SIGTERM first: the device harness detaches its loop devices on it.
  timeout -k 30 "$timeout_s" "$exe" "${args[@]}" >"$work/$name.log" 2>&1 || rc=$?
  case $rc in
    0) [[ -s "$work/$name.json" ]] || { tail -n 20 "$work/$name.log" >&2; die "$name wrote no results"; } ;;
    77)
      # The harness's own message says what is missing.
      grep -m 1 '^run_in_devns.sh:' "$work/$name.log" >"$work/$name.skip" || true
      [[ -s "$work/$name.skip" ]] || echo "needs root, loop devices and mount namespaces" >"$work/$name.skip"
      say "$name skipped: $(cat "$work/$name.skip")" ;;
    124|137) tail -n 20 "$work/$name.log" >&2; die "$name did not finish within ${timeout_s}s" ;;
    *) tail -n 20 "$work/$name.log" >&2; die "$name failed (exit status $rc)" ;;
  esac
}

# An odd count makes each median one measured repetition, so a rate and the
# time it came from stay the same run.
((repetitions % 2)) || { repetitions=$((repetitions + 1)); say "using $repetitions repetitions (an odd count)"; }
((runs % 2)) || { runs=$((runs + 1)); say "using $runs runs (an odd count)"; }

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${programs[@]}"; do
  if [[ "$name" == bench_startup ]]; then
    run_program "$name" "$runs"
  else
    run_program "$name" "$repetitions"
  fi
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

commit="$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
dirty=""
[[ -n "$(git -C "$repo" status --porcelain -- . 2>/dev/null | grep -v '^??' || true)" ]] && dirty="+local changes"

# The table: medians from the JSON results, ratios of medians.
KS_COMMIT="$commit$dirty" KS_REPS="$repetitions" KS_RUNS="$runs" KS_LOAD_BEFORE="$load_before" \
KS_LOAD_AFTER="$load_after" python3 - "$work" "${programs[@]}" <<'PY'
import json, os, re, sys

work, programs = sys.argv[1], sys.argv[2:]
meta = dict(commit=os.environ["KS_COMMIT"], reps=os.environ["KS_REPS"], runs=os.environ["KS_RUNS"],
            nproc=os.cpu_count(), load_before=os.environ["KS_LOAD_BEFORE"], load_after=os.environ["KS_LOAD_AFTER"])

def fail(message):
    print("run.sh: " + message, file=sys.stderr)
    sys.exit(1)

SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

def norm(name):
    # "BM_X/5/iterations:1/real_time" -> "BM_X/5": the options are not part of the case.
    parts = [p for p in name.split("/")
             if not re.match(r"^(iterations|repeats|min_time|min_warmup_time|threads):|^(real_time|process_time|manual_time)$", p)]
    return "/".join(parts)

results, skipped, library_type = {}, {}, None
for program in programs:
    skip = os.path.join(work, program + ".skip")
    if os.path.exists(skip):
        skipped[program] = open(skip).read().strip()
        continue
    try:
        document = json.load(open(os.path.join(work, program + ".json")))
    except (OSError, ValueError) as e:
        fail(f"{program}: unreadable results: {e}")
    library_type = document.get("context", {}).get("library_build_type", library_type)
    cases = results.setdefault(program, {})
    for b in document.get("benchmarks", []):
        if b.get("error_occurred"):
            fail(f"{program}: {b.get('name')} failed: {b.get('error_message', 'no message')}")
        case = cases.setdefault(norm(b["run_name"]), {})
        if b.get("run_type") == "aggregate":
            case[b["aggregate_name"]] = b
        else:
            case.setdefault("runs", []).append(b)
    for case in cases.values():
        # One repetition has no aggregates: its run is the median.
        if "median" not in case and len(case.get("runs", [])) == 1:
            case["median"] = case["runs"][0]
    if not cases:
        fail(f"{program}: no results (did it run any benchmark?)")

used = set()

def get(program, case):
    """Median and cv aggregates of one case; None when its program was skipped
    or not chosen (--only)."""
    if program in skipped or program not in programs:
        return None
    if program not in results:
        fail(f"{program} did not run")
    found = results[program].get(case)
    if not found or "median" not in found:
        fail(f"{program}: no median for {case}; the table and the benchmark disagree")
    used.add((program, case))
    return found

def seconds(aggregate, field="real_time"):
    return aggregate[field] * SCALE[aggregate["time_unit"]]

def fmt_time(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if s >= scale or unit == "ns":
            v = s / scale
            return f"{v:.3g} {unit}" if v < 1000 else f"{v:.0f} {unit}"

def fmt_rate(bytes_per_s):
    return f"{bytes_per_s / 2**20:.0f} MiB/s"

def cv(found):
    c = found.get("cv")
    return f"{100 * c['real_time']:.0f} %" if c and c.get("real_time") is not None else "—"

rows = []

def row(measure, found, cpu=None, ref=None, notes="", wall_note=""):
    if found is None:
        return
    median = found["median"]
    wall = fmt_time(seconds(median)) + wall_note
    cpu_text = fmt_time(cpu) if cpu is not None else "—"
    ref_text, ratio = "—", "—"
    if ref is not None:
        ref_text = fmt_time(seconds(ref["median"]))
        ratio = f"{seconds(median) / seconds(ref['median']):.2f}"
    rows.append([measure, wall, cpu_text, cv(found), ref_text, ratio, notes])

def na(measure, program):
    if program not in skipped:
        return  # not chosen
    rows.append([measure, "n/a", "n/a", "—", "—", "—", skipped[program]])

def cpu_of(found):
    return seconds(found["median"], "cpu_time")

# Log statements
for case, text in (("BM_DisabledStatement", "Log statement, disabled (Debug at level Info)"),
                   ("BM_EnabledStatementToFile", "Log statement, enabled, to the log file")):
    f = get("bench_logging", case)
    row(text, f, cpu_of(f) if f else None, notes="per statement") if f else na(text, "bench_logging")

# JSON parsing
for case, text in (("BM_ParseServerList/100", "JSON parsing, server list of 100"),
                   ("BM_ParseServerList/5000", "JSON parsing, server list of 5,000"),
                   ("BM_CollectServerList/5000", "Collecting a 5,000-server body from 16 KiB chunks")):
    f = get("bench_json", case)
    if f is None:
        na(text, "bench_json"); continue
    rate = f["median"].get("bytes_per_second")
    row(text, f, cpu_of(f), notes=(fmt_rate(rate) + " (CPU time)") if rate else "")

# Listing
for case, text in (("BM_ListServersAcrossPages/1000", "Listing 5,000 servers, pages of 1,000"),
                   ("BM_ListServersAcrossPages/100", "Listing 5,000 servers, pages of 100")):
    f = get("bench_listing", case)
    row(text, f, cpu_of(f), notes="whole listing, pages from memory") if f else na(text, "bench_listing")

# Backup overhead
text = "Backup overhead, 3 volumes (prepare + release)"
f = get("bench_backup", "BM_BackupThreeVolumes")
if f is None:
    na(text, "bench_backup")
else:
    waits = f["median"].get("prescribed_waits_s")
    row(text, f, cpu_of(f), notes="module process CPU; beyond the prescribed waits"
        + (f" ({waits:.0f} s of 1 s polls per backup, not slept)" if waits is not None else ""))

# Waits of backup preparation: copies that take K polls each to be made
for n in (1, 4, 8):
    text = f"Backup preparation, {n} volume{'s' if n > 1 else ''}, copies made in K = 10 polls"
    f = get("bench_backup", f"BM_PreparationWaits/{n}")
    if f is None:
        na(text, "bench_backup"); continue
    polls, per_nk = f["median"].get("polls"), f["median"].get("polls_per_NK")
    row(text, f, cpu_of(f), notes=f"{polls:.0f} one-second polls = {per_nk:.2f} × N·K; module time beyond them"
        if polls is not None and per_nk is not None else "")

# Restore copy against cat
ref = get("bench_restore_copy", "BM_RestoreCopy_cat")
copies = [(f"BM_RestoreCopy_dd/MB:{mb}/direct:1", f"Restore copy, dd bs={mb}M oflag=direct{note}, vs cat")
          for mb, note in ((1, ""), (5, ", the module's (default block)"), (16, ""))]
copies += [("BM_RestoreCopy_dd/MB:5/direct:0", "Restore copy, dd bs=5M through the page cache (before), vs cat"),
           ("BM_RestoreCopy_own/MiB:8/direct:1", "Restore copy, own copy with 8 MiB aligned buffers, direct, vs cat")]
for case, text in copies:
    f = get("bench_restore_copy", case)
    if f is None:
        na(text, "bench_restore_copy"); continue
    rate, ref_rate = f["median"].get("bytes_per_second"), ref["median"].get("bytes_per_second")
    notes = "64 MiB onto a loop device"
    if rate and ref_rate:
        notes = f"{fmt_rate(rate)} vs cat {fmt_rate(ref_rate)}; " + notes
    row(text, f, None, ref, notes)

# Copy phase of a four-volume restore: at once against one after another
ref = get("bench_restore_copy", "BM_FourVolumes_dd_in_turn")
f = get("bench_restore_copy", "BM_FourVolumes_at_once")
text = "Restore copies of four volumes at once vs one dd after another (before)"
if f is None or ref is None:
    na(text, "bench_restore_copy")
else:
    row(text, f, None, ref, "4 × 64 MiB onto four loop devices; before: dd bs=5M through the page cache")

# Start-up of a capability query
ref = get("bench_startup", "BM_Start/true")
for case, text in (("BM_Start/version", "Start-up, `ks_module_openstack --version` vs /bin/true"),
                   ("BM_Start/full_query", "Start-up, `ks_module_openstack -1` vs /bin/true")):
    f = get("bench_startup", case)
    if f is None:
        na(text, "bench_startup"); continue
    own = f["median"].get("process_cpu_s")
    ref_cpu = ref["median"].get("process_cpu_s")
    notes = f"whole process; +{fmt_time(max(0.0, seconds(f['median']) - seconds(ref['median'])))} over /bin/true"
    if ref_cpu is not None:
        notes += f"; /bin/true CPU {fmt_time(ref_cpu)}"
    row(text, f, own, ref, notes)

# Whatever the table does not know yet still shows up.
for program in programs:
    for case, found in sorted(results.get(program, {}).items()):
        if (program, case) not in used and "median" in found:
            row(f"{program}: {case}", found, cpu_of(found))

print(f"Benchmarks at {meta['commit']}, Release build; medians of {meta['reps']} repetitions "
      f"({meta['runs']} single runs for start-up); {meta['nproc']} CPUs, load average "
      f"{meta['load_before']} before, {meta['load_after']} after.")
if library_type and library_type != "release":
    print(f"Google Benchmark library: {library_type} build (as packaged).")
print()
header = ["Measure", "Wall (median)", "CPU (median)", "Spread (CV, wall)", "Reference (median wall)",
          "Ratio (wall / reference)", "Notes"]
print("| " + " | ".join(header) + " |")
print("|" + "|".join("---" for _ in header) + "|")
for r in rows:
    print("| " + " | ".join(r) + " |")
PY
