#!/usr/bin/env bash
# Kill -9 trials of the built program: N trials per operation (tests/crash/crash_trials_main.cpp
# says what each trial checks).
#
#   scripts/crash-trials.sh N [--seed S] [--op NAME]... [--kind default|caseless|stacked]
#
# Without --op every operation of the kind of folder runs (`tolvane_crash_trials --list --kind K`
# names them). --kind caseless puts the user's folder on a case-insensitive exFAT image through
# FUSE without unnamed files (root, /dev/fuse and exfat-fuse needed; each batch mounts its own and
# takes it away at its end, or its keeper does should the batch be killed); --kind stacked on the
# tests' FUSE passthrough over such an image (a FUSE folder with no block device of its own). Trial i of an
# operation uses seed S+i (S is drawn and printed when not given), so a failing trial printed as
# "seed 1234" reruns with `scripts/crash-trials.sh 1 --seed 1234 --op <name> [--kind K]`.
# The trials run in parallel, one batch of seeds per process, up to CRASH_TRIALS_JOBS processes
# at once (default: the number of cores), under nice. Build first (scripts/build.sh). Exits
# non-zero when any trial failed or a batch could not run.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/crash-trials.sh N [--seed S] [--op NAME]... [--kind default|caseless|stacked]" >&2; exit 2; }
[ $# -ge 1 ] || usage
trials="$1"; shift
[[ "$trials" =~ ^[1-9][0-9]*$ ]] || usage
seed=$(( (RANDOM << 15 | RANDOM) % 1000000 ))
kind=default
ops=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seed) [ $# -ge 2 ] || usage; seed="$2"; shift 2 ;;
    --op) [ $# -ge 2 ] || usage; ops+=("$2"); shift 2 ;;
    --kind) [ $# -ge 2 ] || usage; kind="$2"; shift 2 ;;
    *) usage ;;
  esac
done
[[ "$seed" =~ ^[0-9]+$ ]] || usage
[[ "$kind" =~ ^(default|caseless|stacked)$ ]] || usage
driver=build/tests/tolvane_crash_trials
[ -x "$driver" ] || { echo "$driver is missing: build first (scripts/build.sh)" >&2; exit 2; }
# The operations asked for must run on the kind (the driver says why not); without --op, all that do.
if [ ${#ops[@]} -eq 0 ]; then
  mapfile -t ops < <("$driver" --list --kind "$kind")
else
  for op in "${ops[@]}"; do
    "$driver" --list --kind "$kind" --op "$op" > /dev/null || exit 2
  done
fi
jobs="${CRASH_TRIALS_JOBS:-$(nproc)}"

# Each operation's seeds are cut into batches so that all batches together fill the jobs.
batches=$(( (jobs + ${#ops[@]} - 1) / ${#ops[@]} ))
[ "$batches" -le "$trials" ] || batches="$trials"
logs=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-crash-trials-XXXXXX")
trap 'rm -rf "$logs"' EXIT
# The trials run this copy of the app (a link when it can be one), so a rebuild meanwhile cannot
# take the program away under them.
program="$logs/tolvane"
ln build/tolvane "$program" 2>/dev/null || cp build/tolvane "$program"
echo "crash trials: $trials per operation on the $kind kind of folder, seeds from $seed, $jobs jobs"
for op in "${ops[@]}"; do
  start=0
  for ((b = 0; b < batches; b++)); do
    count=$(( trials / batches + (b < trials % batches ? 1 : 0) ))
    echo "$op $((seed + start)) $count"
    start=$((start + count))
  done
done | xargs -P "$jobs" -L 1 bash -c \
  'nice -n 10 "$0" --program "'"$program"'" --kind "'"$kind"'" --op "$1" --seed "$2" --trials "$3" > "'"$logs"'/$1-$2.log" 2>&1 || true' "$driver"

status=0
for op in "${ops[@]}"; do
  # Each failure: its FAILED line and the indented lines under it.
  awk '/^FAILED/ { shown = 1; print; next } /^  / { if (shown) print; next } { shown = 0 }' "$logs/$op"-*.log
  held=0 ran=0 before=0
  for log in "$logs/$op"-*.log; do
    line=$(grep -E "^$op: [0-9]+ of [0-9]+ trials held" "$log" || true)
    if [ -z "$line" ]; then
      echo "$op: a batch ended without its summary:"; tail -5 "$log"; status=1; continue
    fi
    read -r h r m <<<"$(sed -E 's/^[^:]+: ([0-9]+) of ([0-9]+) trials held \(([0-9]+) killed.*/\1 \2 \3/' <<<"$line")"
    held=$((held + h)) ran=$((ran + r)) before=$((before + m))
  done
  echo "$op ($kind folder): $held of $ran trials held ($before killed before the operation answered)"
  [ "$held" -eq "$trials" ] || status=1
done
exit $status
