#!/usr/bin/env bash
# Model trials of the session road (tests/model/model_trials_main.cpp says what each sequence does
# and what is checked after every step).
#
#   scripts/model-trials.sh [--sequences N] [--ops M] [--kind default|caseless|slow|stacked] [--program]
#                           [--seed S] [--reduce] [--keep DIR]
#
# Runs N sequences (default 1) of M operations (default 30) on the kind of folder, in-process (the
# library in forked children) or with --program through the trials' build of the app
# (build/tests/tolvane_model_app: the app's main with the trials' hooks), in parallel batches of
# seeds: up to MODEL_TRIALS_JOBS processes at once (default: half the cores, at most 6), under
# nice. Sequence i uses seed S+i (S is drawn and printed when not given), so a failure printed as
# "seed 1234" replays exactly with `scripts/model-trials.sh --seed 1234 --ops M --kind K
# [--program]`; --reduce then reduces it to the shortest sequence that still fails; --keep DIR keeps
# each sequence's steps and app log in DIR/seed-S, and for a failing one the sequence as it ran
# (for --replay), the folder, the private repository and the sessions' worktrees. A progress line
# comes as each batch ends, and a summary at the end: sequences, operations, kills, faults found,
# and for each kind of draw how often it was drawn and how often it landed, with the edits during
# operations and the kills summed. Exits non-zero when a sequence failed or a batch could not run;
# 77 when the kind of folder cannot be made here. Build first (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/model-trials.sh [--sequences N] [--ops M] [--kind default|caseless|slow|stacked] [--program] [--seed S] [--reduce] [--keep DIR]" >&2
  exit 2
}
sequences=1
ops=30
kind=default
program=
reduce=
keep=
seed=$(( (RANDOM << 15 | RANDOM) % 1000000 ))
while [ $# -gt 0 ]; do
  case "$1" in
    --sequences) [ $# -ge 2 ] || usage; sequences="$2"; shift 2 ;;
    --ops) [ $# -ge 2 ] || usage; ops="$2"; shift 2 ;;
    --kind) [ $# -ge 2 ] || usage; kind="$2"; shift 2 ;;
    --seed) [ $# -ge 2 ] || usage; seed="$2"; shift 2 ;;
    --program) program=yes; shift ;;
    --reduce) reduce=--reduce; shift ;;
    --keep) [ $# -ge 2 ] || usage; keep="$2"; shift 2 ;;
    *) usage ;;
  esac
done
[[ "$sequences" =~ ^[1-9][0-9]*$ && "$ops" =~ ^[1-9][0-9]*$ && "$seed" =~ ^[0-9]+$ ]] || usage
[[ "$kind" =~ ^(default|caseless|slow|stacked)$ ]] || usage
driver=build/tests/tolvane_model_trials
[ -x "$driver" ] || { echo "$driver is missing: build first (scripts/build.sh)" >&2; exit 2; }
cores=$(nproc)
jobs="${MODEL_TRIALS_JOBS:-$(( cores / 2 < 6 ? (cores / 2 > 0 ? cores / 2 : 1) : 6 ))}"
# Batches of about 20 sequences, so progress comes often and the jobs stay busy to the end.
batch=$(( sequences / jobs < 20 ? (sequences + jobs - 1) / jobs : 20 ))
[ "$batch" -ge 1 ] || batch=1
logs=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-model-trials-XXXXXX")
trap 'rm -rf "$logs"' EXIT
# The batches run this copy of the driver, and the program this copy of the app (links when they
# can be), so a rebuild meanwhile cannot take them away under the trials.
ln "$driver" "$logs/tolvane_model_trials" 2>/dev/null || cp "$driver" "$logs/tolvane_model_trials"
driver="$logs/tolvane_model_trials"
extra=()
if [ -n "$program" ]; then
  app=build/tests/tolvane_model_app
  [ -x "$app" ] || { echo "$app is missing: build first (scripts/build.sh)" >&2; exit 2; }
  ln "$app" "$logs/tolvane_model_app" 2>/dev/null || cp "$app" "$logs/tolvane_model_app"
  extra+=(--program "$logs/tolvane_model_app")
fi
[ -n "$reduce" ] && extra+=("$reduce")
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  extra+=(--keep "$(cd "$keep" && pwd)")
fi
echo "model trials: $sequences sequences of $ops operations on the $kind kind of folder$([ -n "$program" ] && echo ', through the program'), seeds from $seed, $jobs jobs"
for ((start = 0; start < sequences; start += batch)); do
  count=$(( sequences - start < batch ? sequences - start : batch ))
  echo "$((seed + start)) $count"
done | xargs -P "$jobs" -L 1 bash -c \
  'log="'"$logs"'/batch-$0.log"; nice -n 10 "'"$driver"'" --sequences "$1" --ops "'"$ops"'" --kind "'"$kind"'" --seed "$0" '"${extra[*]:-}"' > "$log" 2>&1; echo "$?" > "$log.status"; tail -1 "$log" | sed "s/^/[batch from seed $0] /"'

status=0
total=0 steps=0 kills=0 faults=0 skipped=0
: > "$logs/draws"
for log in "$logs"/batch-*.log; do
  code=$(cat "$log.status")
  if [ "$code" = 77 ]; then skipped=1; grep -m1 '^SKIPPED' "$log" || true; continue; fi
  # Each failure: its FAILED line and the indented lines under it.
  awk '/^FAILED/ { shown = 1; print; next } /^  / { if (shown) print; next } { shown = 0 }' "$log"
  line=$(grep -E '^model trials summary:' "$log" || true)
  if [ -z "$line" ]; then
    echo "a batch ended without its summary ($log):"; tail -5 "$log"; status=1; continue
  fi
  read -r n o k f <<<"$(sed -E 's/^model trials summary: ([0-9]+) sequences, ([0-9]+) operations.* ([0-9]+) kills, .* ([0-9]+) faults found.*/\1 \2 \3 \4/' <<<"$line")"
  total=$((total + n)) steps=$((steps + o)) kills=$((kills + k)) faults=$((faults + f))
  # "model trials draw: <what> = <drawn> drawn, <landed> landed"
  sed -nE 's/^model trials draw: (.*) = ([0-9]+) drawn, ([0-9]+) landed$/\2\t\3\t\1/p' "$log" >> "$logs/draws"
  [ "$code" = 0 ] || status=1
done
[ "$skipped" = 1 ] && [ "$total" = 0 ] && exit 77
# Each kind of draw over every batch, then the edits during operations and the kills summed.
sums=$(awk -F'\t' '
  { drawn[$3] += $1; landed[$3] += $2 }
  END {
    for (w in drawn) {
      printf "  %s: %d drawn, %d landed\n", w, drawn[w], landed[w] | "sort"
      if (w ~ /^kill /) { kd += drawn[w]; kl += landed[w] }
      if (w ~ /^edit (at|by time)/) { ed += drawn[w]; el += landed[w] }
    }
    close("sort")
    printf "TOTALS %d %d %d %d\n", ed, el, kd, kl
  }' "$logs/draws")
echo "the draws, over the operations that applied:"
grep -v '^TOTALS' <<<"$sums" || true
read -r _ edrawn elanded kdrawn klanded <<<"$(grep '^TOTALS' <<<"$sums")"
echo "model trials ($kind folder$([ -n "$program" ] && echo ', program')): $total sequences, $steps operations, $kills kills, $faults faults found; edits during operations: $elanded of $edrawn drawn landed; kills: $klanded of $kdrawn drawn landed"
exit $status
