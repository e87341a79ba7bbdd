#!/usr/bin/env bash
# The road through the built program on a large generated folder, timed beside git on a copy of
# the same folder in the same run:
#
#   bash bench/large_folder.sh N [WORK]      (N files; WORK defaults to /work/big-$USER)
#
# It generates WORK/src-N once (a fixed seed, so a later run makes the same folder): nested
# folders, a .gitignore at the top and one in a folder with ignored files and folders beneath,
# text files of 100 B to 8 KiB, 1% binary files of 4 to 64 KiB, a few executables and links.
# Each run links it (`cp -al`) into WORK/app-N-PID and WORK/git-N-PID (IN_PLACE=1 uses the
# generated folder itself for both, one after the other, and marks it for generating again; one
# such run at a time, since its end removes the folder's .git),
# starts `build/tolvane` headless with a home of its own under WORK (an account recorded as
# signed in, as the end-to-end tests do) and times, through `tolvane call`:
#   open_project → create_session → snapshot_folder_to_main (a checkpoint of the unchanged
#   folder) → 2 files changed in the session and checkpointed (create_checkpoint) →
#   session_change_status → save_session (the 2 files written into the folder, session kept) →
#   snapshot_folder_to_main (the first after the Save, which must cost no more than the one of the
#   unchanged folder: the Save leaves the folder's index with every file's status)
# and on the copy, with the system git: `git init`, `git add -A && git commit` (the yardstick of
# create_session), `git status --porcelain`, and 2 files changed, `git add -A && git commit` (the
# yardstick of a checkpoint) and `git worktree add` (the floor under create_session's checkout).
# It prints each figure, the app's own timing lines and the ratios the speed goals name:
# create_session ÷ git's first commit, save_session ÷ the app's own checkpoint of the folder, the
# first snapshot after the Save ÷ the snapshot of the unchanged folder.
# The app's log (TOLVANE_LOG, default info) is in WORK/home-N-PID/data/com.tolvane.desktop/logs.
# KEEP=1 leaves the copies and the home for a look afterwards; PERF=save_s (or another step's
# name as printed) records the whole machine with `perf record -a -g` during that step into
# WORK/perf-N-STEP.data (`perf report --comms tolvane,git`); with PERF_APP=1 it records only the
# app's process, with its call stacks (`perf report --children`). TOLVANE=path times another build.
# GEN_ONLY=1 only generates the source folder, which stays for the next run; remove WORK when
# done. A slow disk makes the links and their removal take minutes at a million files. SKIP_GIT=1
# leaves out git's side (its figures print as 0).
set -euo pipefail

N=${1:?usage: bash bench/large_folder.sh N [WORK]}
WORK=${2:-/work/big-${USER:-$(id -un)}}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TOLVANE=${TOLVANE:-"$ROOT/build/tolvane"}
[ -x "$TOLVANE" ] || [ "${GEN_ONLY:-0}" = 1 ] || { echo "build the app first: bash scripts/build.sh --target tolvane" >&2; exit 1; }
mkdir -p "$WORK"
SRC="$WORK/src-$N" APP="$WORK/app-$N-$$" GIT="$WORK/git-$N-$$" HOMEDIR="$WORK/home-$N-$$"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
# timed NAME COMMAND...: runs it, keeps its seconds in NAME's variable and prints them.
timed() {
  local name=$1 t perf_pid=; shift
  if [ "${PERF:-}" = "$name" ]; then
    if [ "${PERF_APP:-0}" = 1 ]; then
      perf record --call-graph dwarf,16384 -F 499 -p "$APP_PID" -o "$WORK/perf-$N-$name.data" >/dev/null 2>&1 &
    else
      perf record -a -g -o "$WORK/perf-$N-$name.data" >/dev/null 2>&1 &
    fi
    perf_pid=$!
    sleep 1
  fi
  t=$(now); "$@" >/dev/null; printf -v "$name" '%s' "$(since "$t")"
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  echo "  $name ${!name} s"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# --- The folder -------------------------------------------------------------------------------
if [ ! -f "$SRC/.generated" ]; then
  rm -rf "$SRC"
  t=$(now)
  python3 - "$SRC" "$N" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(63)
words = ("alpha beta gamma delta folder session checkpoint save pull tree blob index commit merge "
         "status change write read path file name value return struct class void int const auto").split()
lines = [" ".join(rnd.choice(words) for _ in range(rnd.randint(3, 12))) + "\n" for _ in range(4000)]
os.makedirs(root)
with open(os.path.join(root, ".gitignore"), "w") as f:
    f.write("*.log\n/build/\nnode_modules/\n*.o\n")
# Leaf folders of about 40 files, two to five levels deep.
leaves = max(1, n // 40)
dirs = []
for d in range(leaves):
    depth = rnd.randint(2, 5)
    parts = ["d%02d" % (d % 23)] + ["s%d" % rnd.randint(0, 9) for _ in range(depth - 2)] + ["leaf%05d" % d]
    dirs.append(os.path.join(*parts))
made = set()
def write(rel, data, mode=0o644):
    full = os.path.join(root, rel)
    parent = os.path.dirname(full)
    if parent not in made:
        os.makedirs(parent, exist_ok=True)
        made.add(parent)
    fd = os.open(full, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    os.write(fd, data)
    os.close(fd)
for i in range(n - 1):
    rel = os.path.join(dirs[i % leaves], "f%07d" % i)
    r = rnd.random()
    if r < 0.01:
        write(rel + ".bin", rnd.randbytes(rnd.randint(4096, 65536)))
    elif r < 0.012:
        write(rel + ".sh", ("#!/bin/sh\necho %d\n" % i).encode(), 0o755)
    else:
        body = "// file %d\n" % i + "".join(rnd.choice(lines) for _ in range(rnd.randint(2, 160)))
        write(rel + ".txt", body.encode())
# Ignored files and folders: the top's build/, *.log anywhere, node_modules/ in a folder.
for i in range(max(10, n // 200)):
    write(os.path.join("build", "obj%d" % (i % 17), "o%d.o" % i), b"object %d\n" % i)
    write(os.path.join(dirs[i % leaves], "run%d.log" % i), b"log %d\n" % i)
write(os.path.join("d00", "node_modules", "pkg", "index.js"), b"module.exports = 1\n")
with open(os.path.join(root, "d01", ".gitignore"), "w") as f:
    f.write("*.tmp\n")
write(os.path.join("d01", "scratch.tmp"), b"scratch\n")
for k in range(5):
    os.symlink(os.path.join("..", os.path.basename(dirs[k])), os.path.join(root, "d%02d" % (k % 23), "link%d" % k))
PY
  touch "$SRC/.generated"
  echo "generated $N files in $SRC in $(since "$t") s"
fi

[ "${GEN_ONLY:-0}" = 1 ] && exit 0

# --- Fresh copies -----------------------------------------------------------------------------
if [ "${IN_PLACE:-0}" = 1 ]; then
  # No copies (a million links take many minutes on a slow disk): the app's run and then git's use
  # the generated folder itself, which is marked for generating again afterwards.
  APP=$SRC GIT=$SRC
  rm -f "$SRC/.generated"
else
# Hard links (nothing below changes a file in place: the Save replaces files by renaming, the
# session's checkout is its own, and the copy for git gets fresh files before it changes them).
cp -al "$SRC" "$APP"
cp -al "$SRC" "$GIT"
rm -f "$APP/.generated" "$GIT/.generated"
fi
sync

# --- The app, headless ------------------------------------------------------------------------
mkdir -p "$HOMEDIR"/{home,data,cache,config,run}/ "$HOMEDIR/data/com.tolvane.desktop/machine"
chmod 700 "$HOMEDIR/run"
echo '{"version":1,"account":"bench","windows":[],"update":{}}' >"$HOMEDIR/data/com.tolvane.desktop/machine/install.json"
export HOME="$HOMEDIR/home" XDG_DATA_HOME="$HOMEDIR/data" XDG_CACHE_HOME="$HOMEDIR/cache"
export XDG_CONFIG_HOME="$HOMEDIR/config" XDG_RUNTIME_DIR="$HOMEDIR/run" GIT_CONFIG_NOSYSTEM=1
export TOLVANE_LOG=${TOLVANE_LOG:-info}
git config --global user.name bench && git config --global user.email bench@example.com

"$TOLVANE" >/dev/null 2>&1 &
APP_PID=$!
cleanup() {
  kill "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  if [ "${KEEP:-0}" != 1 ]; then
    if [ "${IN_PLACE:-0}" = 1 ]; then rm -rf "$HOMEDIR" "$SRC/.git" "$WORK/wt-$N-$$"
    else rm -rf "$APP" "$GIT" "$HOMEDIR" "$WORK/wt-$N-$$"; fi
  fi
}
trap cleanup EXIT
until "$TOLVANE" ui windows >/dev/null 2>&1; do sleep 0.2; done

call() { "$TOLVANE" call --window "$W" "$@"; }
W=main
echo "load: $(uptime | sed 's/.*load average: //')"

timed open_s "$TOLVANE" call open_project "{\"folder\":\"$APP\"}"
W=$("$TOLVANE" ui windows | jq -r --arg t "$(basename "$APP")" '.[] | select(.title | startswith($t)) | .label')
t=$(now); s=$(call create_session '{}'); create_s=$(since "$t"); echo "  create_s $create_s s"
id=$(echo "$s" | jq -r .id) tree=$(echo "$s" | jq -r .worktree_path)
call switch_session "{\"sessionId\":\"$id\"}" >/dev/null
timed snap_s call snapshot_folder_to_main "{\"path\":\"$APP\"}"
changed=$(cd "$tree" && find d00 -name '*.txt' | sort | awk 'NR <= 2')
for f in $changed; do echo "changed in the session" >>"$tree/$f"; done
files=$(printf '%s\n' $changed | jq -R . | jq -sc .)
timed ckpt_s call create_checkpoint "{\"path\":\"$tree\",\"modifiedFiles\":$files,\"message\":\"Two changes\"}"
timed status_s call session_change_status "{\"path\":\"$tree\"}"
timed save_s call save_session "{\"sessionId\":\"$id\",\"deleteSession\":false}"
for f in $changed; do
  cmp -s "$tree/$f" "$APP/$f" || { echo "the Save did not write $f into the folder" >&2; exit 1; }
done
timed snap2_s call snapshot_folder_to_main "{\"path\":\"$APP\"}"

if [ "${SKIP_GIT:-0}" = 1 ]; then
  gcommit_s=0 gstatus_s=0 gckpt_s=0 gworktree_s=0
else
# --- git on the copy --------------------------------------------------------------------------
cd "$GIT"
git init -q
timed gcommit_s sh -c 'git add -A && git commit -qm Start' 
timed gstatus_s git status --porcelain
for f in $changed; do cp "$f" "$f.new" && echo "changed in the session" >>"$f.new" && mv "$f.new" "$f"; done
timed gckpt_s sh -c 'git add -A && git commit -qm Two' 
# The floor under create_session's checkout: git writing the same files into a new worktree.
timed gworktree_s git worktree add -q "$WORK/wt-$N-$$" HEAD
cd "$ROOT"
fi
echo "load: $(uptime | sed 's/.*load average: //')"

printf '%-44s %9s\n' "files: $N" seconds
printf '%-44s %9s\n' "open_project" "$open_s"
printf '%-44s %9s\n' "create_session" "$create_s"
printf '%-44s %9s\n' "snapshot_folder_to_main (unchanged folder)" "$snap_s"
printf '%-44s %9s\n' "create_checkpoint (2 changed in session)" "$ckpt_s"
printf '%-44s %9s\n' "session_change_status" "$status_s"
printf '%-44s %9s\n' "save_session (2 changed files)" "$save_s"
printf '%-44s %9s\n' "snapshot_folder_to_main (first after Save)" "$snap2_s"
printf '%-44s %9s\n' "git add -A && git commit (first)" "$gcommit_s"
printf '%-44s %9s\n' "git status --porcelain" "$gstatus_s"
printf '%-44s %9s\n' "git add -A && git commit (2 changed)" "$gckpt_s"
printf '%-44s %9s\n' "git worktree add (checkout of every file)" "$gworktree_s"
echo "the app's timing lines:"
grep -h -e '\[git-timing\]' -e '\[save-timing\]' -e '\[create-timing\]' -e 'pre-scan' "$XDG_DATA_HOME/com.tolvane.desktop/logs/"*.log |
  sed 's/^\[[^]]*\]\[\([^]]*\)\]\[[^]]*\]\[[A-Z]*\] /  \1 /' || true
echo "ratio create_session / git first commit: $(ratio "$create_s" "$gcommit_s") (goal <= 1.0)"
echo "ratio save_session / app folder checkpoint: $(ratio "$save_s" "$snap_s") (goal <= 1.5)"
# The folder's index after the Save keeps every file's status: nothing is hashed again.
echo "ratio first snapshot after the Save / snapshot of the unchanged folder: $(ratio "$snap2_s" "$snap_s") (goal <= 1.0)"
echo "ratio session_change_status / git status: $(ratio "$status_s" "$gstatus_s")"
echo "ratio app folder checkpoint / git commit of 2 changed: $(ratio "$snap_s" "$gckpt_s")"
echo "ratio create_session / git worktree add: $(ratio "$create_s" "$gworktree_s")"
