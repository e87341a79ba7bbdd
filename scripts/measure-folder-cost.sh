#!/usr/bin/env bash
# Measures what a folder costs in the app's private repository, through the built program: a
# sizable git folder made offline (a full copy of this repository's own history, plus a commit of
# /usr/include as vendored headers), opened in a core of its own with a temporary HOME, then one
# session made. Prints the folder's size and the sizes of the workspace's private repository and
# of the session's worktree, after opening (the first snapshot) and after create_session.
#   bash scripts/measure-folder-cost.sh [SOURCE_REPO]     # SOURCE_REPO: the history to copy (.)
# docs/commands.md's "Where your data lives" quotes one run.
set -euo pipefail
cd "$(dirname "$0")/.."
source_repo=$(cd "${1:-.}" && git rev-parse --show-toplevel)
tolvane=$PWD/build/tolvane
[ -x "$tolvane" ] || { echo "build/tolvane is missing: bash scripts/build.sh --target tolvane" >&2; exit 1; }
world=$(mktemp -d)
core=
cleanup() {
  [ -n "$core" ] && kill "$core" 2>/dev/null && wait "$core" 2>/dev/null
  rm -rf "$world"
}
trap cleanup EXIT
export HOME="$world/home" XDG_RUNTIME_DIR="$world/run" GIT_CONFIG_NOSYSTEM=1
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
git config --global user.name You && git config --global user.email you@example.com

folder=$HOME/project
git clone -q --no-hardlinks "$source_repo" "$folder"
mkdir -p "$folder/vendor"
cp -r /usr/include "$folder/vendor/include"
git -C "$folder" add -A && git -C "$folder" -c gc.auto=0 commit -qm "Vendor the system headers"
size() { du -sb "$1" | cut -f1; }
mb() { awk -v b="$1" 'BEGIN { printf "%.0f MB", b / 1e6 }'; }
files=$(git -C "$folder" ls-files | wc -l)
echo "folder: $(mb "$(size "$folder")") ($files files; its own .git $(mb "$(size "$folder/.git")"), the files $(mb $(( $(size "$folder") - $(size "$folder/.git") ))))"

# An account of the machine, as a sign-in leaves it (sessions need one; no keyring is involved).
data=$HOME/.local/share/com.tolvane.desktop
mkdir -p "$data/machine"
printf '{"version":1,"account":"you","windows":[],"update":{}}' >"$data/machine/install.json"
"$tolvane" >/dev/null 2>&1 & core=$!
until "$tolvane" ui windows >/dev/null 2>&1; do sleep 0.2; done
"$tolvane" call open_project "{\"folder\":\"$folder\"}" >/dev/null
w=$("$tolvane" ui windows | python3 -c 'import json,sys; print([w["label"] for w in json.load(sys.stdin) if w["title"].startswith("project")][0])')
started=$(date +%s.%N)
"$tolvane" call --window "$w" snapshot_folder_to_main "{\"path\":\"$folder\"}" >/dev/null
snapshot_s=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
workspace=$(dirname "$(ls -d "$data"/accounts/you/data/workspaces/*/git)")
echo "after opening and the first snapshot ($snapshot_s s): private repository $(mb "$(size "$workspace/git")")"
"$tolvane" call --window "$w" create_session '{}' >/dev/null
echo "after create_session: private repository $(mb "$(size "$workspace/git")"), the session's worktree $(mb "$(size "$workspace/sessions")"), the workspace folder in all $(mb "$(size "$workspace")")"
