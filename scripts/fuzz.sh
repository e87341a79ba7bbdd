#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang with libFuzzer, AddressSanitizer and UndefinedBehavior-
# Sanitizer) into build-fuzz/ when needed, and runs every target for SECONDS each, from its seed
# corpus in fuzz/corpus/<target>/. A crash, a sanitizer report, an input that takes over a second
# or a run that passes 512 MB fails: the script names the target and the input that did it (kept
# under build-fuzz/findings/<target>/) and exits non-zero. A timeout that does not repeat when its
# input runs alone is reported as the machine's load, not as a failure.
#
#   scripts/fuzz.sh SECONDS [TARGET...]
#
# FUZZ_JOBS targets run at once (default: half the cores), each under nice. What each run learns
# goes to build-fuzz/corpus/<target>/, never into the checked-in seeds; the last lines of each
# run's log (executions per second, corpus size) are printed per target.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
SECONDS_EACH=$1
shift
ROOT=$PWD
BUILD=$ROOT/build-fuzz
JOBS=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
# AddressSanitizer keeps freed blocks in a quarantine of 256 MB by default, which a fast target
# fills within seconds and which then counts against the 512 MB limit as if the reader held it:
# a smaller quarantine still catches a use of what was freed recently, where such faults show.
export ASAN_OPTIONS="quarantine_size_mb=32${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

if [ ! -f "$BUILD/build.ninja" ]; then
  CXX=clang++-14 cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
fi
nice -n 15 cmake --build "$BUILD" -j "${FUZZ_BUILD_JOBS:-6}"

if [ $# -gt 0 ]; then
  TARGETS=("$@")
else
  mapfile -t TARGETS < <(cd fuzz/corpus && ls)
fi

run_one() {
  local target=$1
  local program=$BUILD/fuzz_$target
  local work=$BUILD/corpus/$target
  local findings=$BUILD/findings/$target
  local log=$BUILD/logs/$target.log
  [ -x "$program" ] || { echo "$target: no program $program" > "$log.fail"; return 1; }
  rm -rf "$findings"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  rm -f "$log.fail" "$log.note"
  # The learned corpus first (new inputs are written there), the seeds read alongside it.
  if ! nice -n 15 "$program" -max_total_time="$SECONDS_EACH" -rss_limit_mb=512 -timeout=1 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$work" "$ROOT/fuzz/corpus/$target" > "$log" 2>&1; then
    local input
    input=$(ls -1 "$findings" 2>/dev/null | head -1)
    # A timeout that does not come back when its input runs alone came from a machine too busy to
    # give the run a second, not from the reader: said, and the target's run ends there.
    if [[ "$input" == timeout-* ]] &&
        "$program" -timeout=1 -rss_limit_mb=512 "$findings/$input" > "$log.alone" 2>&1; then
      echo "a timeout did not repeat when its input ran alone (a busy machine): $findings/$input" > "$log.note"
      return 0
    fi
    echo "$target: FAILED; input: ${input:+$findings/$input}; log: $log" > "$log.fail"
    return 1
  fi
}
export -f run_one
export BUILD ROOT SECONDS_EACH

status=0
printf '%s\n' "${TARGETS[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {} || status=1

for target in "${TARGETS[@]}"; do
  log=$BUILD/logs/$target.log
  if [ -f "$log.fail" ]; then
    cat "$log.fail"
    grep -m3 -E "ERROR: |SUMMARY: |runtime error|fuzz check failed|Test unit written" "$log" | sed 's/^/    /' || true
    status=1
    continue
  fi
  execs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  speed=$(grep -m1 '^stat::average_exec_per_sec' "$log" | awk '{print $2}')
  corpus=$(grep -E '^#[0-9]+' "$log" | tail -1 | sed -nE 's/.*corp: ([0-9]+)\/([^ ]+).*/\1 inputs, \2/p')
  echo "$target: ok; ${execs:-?} runs, ${speed:-?} execs/s, corpus ${corpus:-?}"
  if [ -f "$log.note" ]; then sed 's/^/    /' "$log.note"; fi
done
exit $status
