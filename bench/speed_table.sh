#!/usr/bin/env bash
# The large-folder speed table: runs the benchmarks behind it N times (default 5) and prints, for
# each, the median of its ratio (ours over the yardstick measured in the same run) and its spread
# (the highest of the N over the lowest, which should be 1.3 at most; a row whose spread is larger
# says which side moved, and how much the load did), beside its goal; then the peak resident
# memory of the cold snapshot of 100,000 files beside git's, and the machine: its cores (those
# this process may run on), its CPU and its load before and after each run.
#
# Each benchmark times its two sides in rounds, the side that goes first alternating from round to
# round, after an untimed round of both where a side would otherwise meet a state the other left
# (an index last written by the set-up's git, a cold page cache); its ratio is the median of the
# rounds' ratios (`bench::PairedRounds`). So a figure is what either order gives, and one round
# that the machine's other work slowed does not move it.
#
#   bench/speed_table.sh [-n RUNS] [-b BUILD_DIR] [-o OUT_DIR] [--quick]
#
#   -n RUNS       how many times to run the whole set (default 5)
#   -b BUILD_DIR  the configured build folder holding bench/tolvane_bench (default: build)
#   -o OUT_DIR    where each run's JSON and output go (default: a new folder under /tmp)
#   --quick       leaves out the 200,000-file sizes (each takes many minutes, most of it making
#                 the folders)
#   --without-cold  leaves out the cold snapshots, the memory row and the all-changed rows too
#                 (on a busy disk most of a run: making the folders, and git writing a loose
#                 object per file)
#   --summarize   runs nothing: prints the table of the runs finished in OUT_DIR (-o), for a set
#                 that was stopped part way
#
# The rows: the cold snapshot of 10k / 50k / 100k / 200k files against `git add -A && git
# write-tree`; the change status of 50k / 200k files against `git status --porcelain`; the
# per-turn checkpoint of 20k files with 1 / 10 / all changed against `git add -A && git commit`,
# and the UI's reconcile snapshot of the same against `git add -A`; the project-shaped folder cold and with 10 changed; the History of 2,000 commits against `git log`,
# listed again and listed first in the process; the merge preview of 500 text conflicts against
# `git merge-tree`, previewed again and first in the process; the pre-write check of 10,000
# paths against `git hash-object --stdin-paths`. Below the table, the reconcile's floors
# (`BM_ReconcileFloor` for the 20k folder, `BM_ProjectReconcileFloor` for the project-shaped one):
# what the steps no reconcile leaves out take alone, over the same yardstick; a floor over the goal
# says no design on libgit2 reaches it on this machine. Run it
# on a quiet machine: every figure is a ratio within one run, but a busy disk or busy cores still
# move the two sides unevenly (git's side starts a process or two per round, whose cost grows with
# the load faster than ours).
# Build the benchmarks first: scripts/build.sh --target tolvane_bench.
set -euo pipefail

runs=5
build=build
out=""
quick=0
without_cold=0
summarize=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    -b) build="$2"; shift 2 ;;
    -o) out="$2"; shift 2 ;;
    --quick) quick=1; shift ;;
    --without-cold) without_cold=1; quick=1; shift ;;
    --summarize) summarize=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "-n wants a positive whole number" >&2; exit 2; }

bench_program="$build/bench/tolvane_bench"
if [[ $summarize -eq 1 ]]; then
  [[ -n "$out" && -f "$out/machine" ]] || { echo "--summarize wants -o with the folder of an earlier set" >&2; exit 2; }
  runs=0
  while [[ -f "$out/run$((runs + 1)).load" ]]; do runs=$((runs + 1)); done
  [[ $runs -gt 0 ]] || { echo "no finished run in $out" >&2; exit 2; }
  started=$(stat -c %Y "$out/machine")
  elapsed=$(( $(stat -c %Y "$out/run$runs.load") - started ))
else
[[ -x "$bench_program" ]] || { echo "no $bench_program: build the target tolvane_bench first" >&2; exit 2; }
if [[ -z "$out" ]]; then out="$(mktemp -d /tmp/speed-table.XXXXXX)"; fi
mkdir -p "$out"

cold='^BM_ColdSnapshot/|^BM_SessionChangeStatus/'
if [[ $quick -eq 1 ]]; then cold='^BM_ColdSnapshot/(10000|50000|100000)/|^BM_SessionChangeStatus/50000/'; fi
filter="$cold"'|^BM_Reconcile/|^BM_TurnCheckpoint/|::BM_ProjectReconcile/10/|::BM_ProjectColdSnapshot/|'
if [[ $without_cold -eq 1 ]]; then
  filter='^BM_SessionChangeStatus/50000/|^BM_Reconcile/(1|10)/|^BM_TurnCheckpoint/(1|10)/|::BM_ProjectReconcile/10/|'
fi
filter+='^BM_ReconcileFloor/|::BM_ProjectReconcileFloor/10/|^BM_ListCheckpointsOf2000Commits/|^BM_FirstListingOf2000Commits/|^BM_MergePreviewOf500TextConflicts/|^BM_FirstMergePreviewOf500TextConflicts/|^BM_PrewriteCheckAgainstHashObject/'

started=$(date +%s)
echo "speed table: $runs run(s) of $bench_program; output in $out"
cores=$(nproc)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "$cores core(s) for this process ($(nproc --all) in the machine); ${cpu:-CPU unknown}" > "$out/machine"
cat "$out/machine"
for ((run = 1; run <= runs; run++)); do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "run $run/$runs: load $load, started $(date -u +%H:%M:%S) UTC"
  # The memory benchmark first, in a process of its own: its forked child starts with the pages of
  # the benchmark process resident, which the larger benchmarks would have grown.
  parts="memory table"
  if [[ $without_cold -eq 1 ]]; then parts=table; fi
  for part in $parts; do
    part_filter="$filter"
    if [[ $part == memory ]]; then part_filter='^BM_ColdSnapshotMemory/100000/'; fi
    "$bench_program" --benchmark_filter="$part_filter" --benchmark_out="$out/run$run-$part.json" \
      --benchmark_out_format=json > "$out/run$run-$part.txt" 2>&1 || {
      echo "run $run failed; its output is in $out/run$run-$part.txt" >&2
      tail -5 "$out/run$run-$part.txt" >&2
      exit 1
    }
  done
  echo "$load -> $(cut -d' ' -f1-3 /proc/loadavg)" > "$out/run$run.load"
done
elapsed=$(( $(date +%s) - started ))
fi

python3 - "$out" "$runs" "$elapsed" "$quick" "$without_cold" <<'PY'
import json, re, statistics, sys
out, runs, elapsed, quick = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
without_cold = sys.argv[5] == "1"

# The widest spread of a row's ratios (highest over lowest) that reads as one figure.
MOST_SPREAD = 1.3

# (row, benchmark name without its iteration suffix, goal: ours over the yardstick at most,
#  the counters of ours and of the yardstick)
SNAP = ("ours_ms", "git_ms")
rows = [
    ("cold snapshot 10k (vs git add -A && git write-tree)", "BM_ColdSnapshot/10000", 1.0, SNAP),
    ("cold snapshot 50k", "BM_ColdSnapshot/50000", 1.0, SNAP),
    ("cold snapshot 100k", "BM_ColdSnapshot/100000", 1.0, SNAP),
    ("cold snapshot 200k", "BM_ColdSnapshot/200000", 1.0, SNAP),
    ("change status 50k (vs git status --porcelain)", "BM_SessionChangeStatus/50000", 1.0, ("status_ms", "git_status_ms")),
    ("change status 200k", "BM_SessionChangeStatus/200000", 1.0, ("status_ms", "git_status_ms")),
    ("per-turn checkpoint 20k, 1 changed (vs git add -A && git commit)", "BM_TurnCheckpoint/1", 0.5, SNAP),
    ("per-turn checkpoint 20k, 10 changed", "BM_TurnCheckpoint/10", 0.5, SNAP),
    ("per-turn checkpoint 20k, all changed", "BM_TurnCheckpoint/20000", 1.0, SNAP),
    ("reconcile snapshot 20k, 1 changed (vs git add -A)", "BM_Reconcile/1", 0.5, SNAP),
    ("reconcile snapshot 20k, 10 changed", "BM_Reconcile/10", 0.5, SNAP),
    ("reconcile snapshot 20k, all changed", "BM_Reconcile/20000", 1.0, SNAP),
    ("project-shaped folder 5k, cold", "BM_ProjectColdSnapshot", 1.0, ("ours_us", "git_us")),
    ("project-shaped folder 5k, 10 changed", "BM_ProjectReconcile/10", 0.5, ("ours_us", "git_us")),
    ("History of 2,000 commits (vs git log)", "BM_ListCheckpointsOf2000Commits", 1.0, ("list_us", "git_log_us")),
    ("History of 2,000 commits, first listing in the process", "BM_FirstListingOf2000Commits", 1.0,
     ("list_us", "git_log_us")),
    ("merge preview, 500 text conflicts (vs git merge-tree)", "BM_MergePreviewOf500TextConflicts", 1.0,
     ("preview_us", "git_merge_tree_us")),
    ("merge preview, 500 text conflicts, first preview in the process", "BM_FirstMergePreviewOf500TextConflicts", 1.0,
     ("preview_us", "git_merge_tree_us")),
    ("pre-write check, 10,000 paths (vs git hash-object --stdin-paths)", "BM_PrewriteCheckAgainstHashObject", 0.8,
     ("check_us", "hash_object_us")),
]
if quick:
    rows = [row for row in rows if "200000" not in row[1]]
if without_cold:
    rows = [row for row in rows if "ColdSnapshot" not in row[1] and not row[1].endswith("/20000")]
MEMORY_GOAL = 1.5

# (row, benchmark, the goal of the row it is the floor of): the steps of that operation no design
# leaves out, timed alone beside the same yardstick (the benchmark's comment says which).
floors = [
    ("reconcile snapshot 20k, 1 changed", "BM_ReconcileFloor/1", 0.5),
    ("reconcile snapshot 20k, 10 changed", "BM_ReconcileFloor/10", 0.5),
    ("project-shaped folder 5k, 10 changed", "BM_ProjectReconcileFloor/10", 0.5),
]
FLOOR_PARTS = ("look_ms", "adds_ms", "tree_ms", "index_write_ms", "free_ms", "read_ms")

def base_name(name):
    name = re.sub(r"/(iterations|min_time|repeats|real_time|manual_time)(:[^/]*)?", "", name)
    return name.split("::")[-1]

counters, errors, loads = {}, {}, []
for run in range(1, runs + 1):
    with open(f"{out}/run{run}.load") as f:
        loads.append(f.read().strip())
    benchmarks = []
    for part in ("memory", "table"):
        try:
            with open(f"{out}/run{run}-{part}.json") as f:
                benchmarks += json.load(f).get("benchmarks", [])
        except FileNotFoundError:
            pass  # a set without this part (--without-cold)
    for b in benchmarks:
        name = base_name(b["name"])
        if b.get("error_occurred"):
            errors.setdefault(name, []).append(b.get("error_message", "error"))
            continue
        for key, value in b.items():
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                counters.setdefault(name, {}).setdefault(key, []).append(float(value))

def spread_of(values):
    low = min(values)
    return max(values) / low if low > 0 else float("inf")

def figure(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f}, x{spread_of(values):.2f})"

load_values = [float(v) for text in loads for v in re.findall(r"[0-9.]+", text)[::3]]
load_range = f"{min(load_values):.1f} to {max(load_values):.1f}" if load_values else "unknown"

# Why a row's ratios spread more than MOST_SPREAD: which side's own time moved across the runs,
# and the yardstick's own spread within a run.
def why_spread(got, keys):
    ours, theirs = got.get(keys[0], []), got.get(keys[1], [])
    parts = []
    if ours and theirs:
        parts.append(f"across the runs ours moved x{spread_of(ours):.2f}, the yardstick x{spread_of(theirs):.2f}")
    within = got.get("yardstick_spread", [])
    if within:
        parts.append(f"the yardstick's rounds within one run up to x{max(within):.2f}")
    parts.append(f"1-minute load {load_range}")
    return "spread over 1.3: " + "; ".join(parts)

with open(f"{out}/machine") as f:
    machine = f.read().strip()
print()
print(f"machine: {machine}; 1-minute load {load_range} (before -> after each run: {' | '.join(loads)})")
print(f"{'operation':<66} {'median ratio (low-high, spread)':>34} {'goal':>6}  met")
for label, name, goal, keys in rows:
    got = counters.get(name, {})
    ratios = got.get("ratio", [])
    if not ratios:
        why = "; ".join(sorted(set(errors.get(name, ["no result"]))))
        print(f"{label:<66} {'-':>34} {goal:>6.2f}  ({why})")
        continue
    median = statistics.median(ratios)
    line = f"{label:<66} {figure(ratios):>34} {goal:>6.2f}  {'yes' if median <= goal else 'no'}"
    if len(ratios) != runs:
        line += f"  [{len(ratios)} of {runs} runs]"
    if len(ratios) > 1 and spread_of(ratios) > MOST_SPREAD:
        line += f"  ({why_spread(got, keys)})"
    print(line)

print()
print("floors: the steps no design leaves out (a bare look at every file's status, libgit2's add, the")
print("tree and index writes; the index's read and the teardown left out), over the same yardstick")
for label, name, goal in floors:
    got = counters.get(name, {})
    ratios = got.get("ratio", [])
    if not ratios:
        why = "; ".join(sorted(set(errors.get(name, ["no result"]))))
        print(f"{'floor of ' + label:<66} {'-':>34} {goal:>6.2f}  ({why})")
        continue
    median = statistics.median(ratios)
    reach = "the goal is out of reach" if median > goal else "under the goal"
    parts = ", ".join(f"{key[:-3]} {statistics.median(got[key]):.1f}" for key in FLOOR_PARTS if got.get(key))
    print(f"{'floor of ' + label:<66} {figure(ratios):>34} {goal:>6.2f}  {reach} (ms: {parts})")

memory = counters.get("BM_ColdSnapshotMemory/100000", {})
print()
if without_cold:
    pass
elif memory.get("ours_MiB"):
    ratio = memory["ratio"]
    line = ("peak resident memory, cold snapshot of 100k files: ours "
            f"{figure(memory['ours_MiB'])} MiB, git's (add -A or write-tree, the larger) "
            f"{figure(memory['git_MiB'])} MiB, ratio {figure(ratio)}, goal {MEMORY_GOAL:.2f}, "
            f"met {'yes' if statistics.median(ratio) <= MEMORY_GOAL else 'no'}; an idle forked child "
            f"{figure(memory['idle_child_MiB'])} MiB")
    print(line)
else:
    why = "; ".join(sorted(set(errors.get("BM_ColdSnapshotMemory/100000", ["no result"]))))
    print(f"peak resident memory, cold snapshot of 100k files: ({why})")
print(f"{runs} run(s) in {elapsed // 60} min {elapsed % 60} s; each run's JSON and output in {out}")
PY
