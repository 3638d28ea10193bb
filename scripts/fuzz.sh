#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time.
#
#   scripts/fuzz.sh [--ci] [--seconds N] [--build DIR] [target...]
#
# Default: every target for 600 s (10 CPU-minutes) each. --ci: a short pass of
# about a minute in all. --seconds N: N seconds per target. Targets are the
# names of fuzz/fuzz_<name>.cpp; none given means all.
#
# Each target first replays its kept crash inputs (fuzz/regressions/<name>),
# then fuzzes from the seeds (fuzz/corpus/<name>) plus what earlier runs found
# (<build>/fuzz-corpus/<name>, kept between runs, never committed). A crash
# input is saved under <build>/fuzz-artifacts/<name>/; the script then fails.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build-fuzz"
seconds=600
ci=0
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --ci) ci=1 ;;
    --seconds) seconds="$2"; shift ;;
    --build) build="$2"; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

if [[ ${#targets[@]} -eq 0 ]]; then
  for source in "$here"/fuzz/fuzz_*.cpp; do
    name="$(basename "$source" .cpp)"
    [[ "$name" == fuzz_support ]] || targets+=("${name#fuzz_}")
  done
fi
if [[ $ci == 1 ]]; then
  # About a minute in all, at least two seconds each.
  seconds=$(( 60 / ${#targets[@]} ))
  (( seconds >= 2 )) || seconds=2
fi

jobs="${KESTREL_FUZZ_JOBS:-2}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTREL_FUZZ=ON -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j "$jobs" "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for name in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$name"
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name/"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  regressions=()
  if [[ -d "$here/fuzz/regressions/$name" ]]; then
    while IFS= read -r -d '' file; do regressions+=("$file"); done \
      < <(find "$here/fuzz/regressions/$name" -type f -print0 | sort -z)
  fi
  if [[ ${#regressions[@]} -gt 0 ]] && ! "$binary" "${regressions[@]}" >"$log" 2>&1; then
    echo "fuzz_$name: a kept regression input fails again (log: $log)"
    tail -n 40 "$log"
    failed+=("$name")
    continue
  fi
  if "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts" "$corpus" "$here/fuzz/corpus/$name" >>"$log" 2>&1; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)"
    printf 'fuzz_%-16s ok  %4ss  %8s runs  %s\n' "$name" "$seconds" "${runs:-?}" "$cov"
  else
    echo "fuzz_$name: FAILED (log: $log, crash input under $artifacts)"
    tail -n 60 "$log"
    failed+=("$name")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets, no faults"
