#!/usr/bin/env bash
# Builds the test programs with clang under a sanitizer, in a build folder of their own, and runs
# them. The product build stays g++ (scripts/build.sh); this one only looks for faults.
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/):
#                                 every unit, platform, end-to-end and keychain test
#   scripts/sanitize.sh thread    ThreadSanitizer (build-tsan/): the unit tests of the threaded
#                                 parts (THREAD_SUITES below), the platform and the bridge tests
# Any report fails the run, whether the test program or a program it started (build-*/tolvane,
# which the end-to-end tests start in place of build/tolvane) made it: every process writes its
# reports to <build folder>/sanitizer-reports/, and the script fails when that folder is not empty.
# Settings from the environment: JOBS (compile jobs, default 6), TEST_JOBS (tests at once, default
# 6), NICE (niceness, default 15), BUILD_ONLY=1 (build and stop), SKIP_BUILD=1 (run the tests of
# the last build), and any further arguments go to
# ctest (say -R 'Bridge\.' to run fewer tests).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=${1:-}
shift || true
case "$mode" in
  address)
    dir=build-asan preset=asan
    sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
    ;;
  thread)
    dir=build-tsan preset=tsan
    sanitize="-fsanitize=thread"
    ;;
  *)
    echo "usage: scripts/sanitize.sh address|thread [ctest arguments]" >&2
    exit 2
    ;;
esac
jobs=${JOBS:-6}
test_jobs=${TEST_JOBS:-6}
nice_level=${NICE:-15}
reports=$root/$dir/sanitizer-reports
supp=$root/scripts/sanitize

# The tests ThreadSanitizer runs: every suite written in these test folders (the parts that share
# data between threads: the task pool, the platform's loop and file watcher, the bridge, sessions,
# the sidecar's output readers, the transcript store), plus the named suites of the checkpoint
# locks and of the comparison that runs in parts on threads of its own.
THREAD_DIRS=(tasks platform bridge sessions sidecar_events transcript_store)
THREAD_SUITES=(CheckpointRepo FolderSnapshot SnapshotColdWalk ReconcileInParts)

CC=${CC_SANITIZE:-clang-14}
CXX=${CXX_SANITIZE:-clang++-14}
command -v "$CXX" >/dev/null || { echo "$CXX is missing: run scripts/install-deps.sh" >&2; exit 1; }

# mold links sanitized programs on most releases; when it cannot (a probe program fails to link
# or to run), the default linker does.
linker_flag=
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' > "$probe/probe.cpp"
if ! command -v mold >/dev/null ||
   ! "$CXX" $sanitize -fuse-ld=mold "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null ||
   ! "$probe/probe"; then
  linker_flag=-DMOLD_PROGRAM=OFF
  echo "Linking with the default linker (mold cannot link sanitized programs here)"
fi

# The configure presets "asan" and "tsan" (CMakePresets.json) hold the build's settings: the tests
# without the benchmarks, the sanitizer's flags ($sanitize above, which the probe used), optimised a
# little (-O1: the sanitizers' own advice, and what the test programs use anyway), with line tables
# only, so the stacks name files and lines while the folder stays small. GCC-only warning options
# of the build (-Wno-subobject-linkage) are no news to clang.
if [ ! -f "$dir/build.ninja" ]; then
  cmake --preset "$preset" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" $linker_flag
fi

# The build runs programs it made (the asset generator, the test lists): leaks in those short
# runs are no finding, and their reports would stop the build.
export ASAN_OPTIONS=detect_leaks=0
targets=(--target tolvane_unit_tests --target tolvane_platform_tests)
if [ "$mode" = address ]; then
  targets=(--target all)
fi
if [ "${SKIP_BUILD:-}" != 1 ]; then
  nice -n "$nice_level" cmake --build "$dir" -j "$jobs" "${targets[@]}"
fi
[ "${BUILD_ONLY:-}" = 1 ] && exit 0

rm -rf "$reports"
mkdir -p "$reports"
common="halt_on_error=1:log_path=$reports/report:log_exe_name=1"
# A quarantine of freed blocks smaller than the default 256 MB: the bridge tests bound the
# process's resident memory, and a full quarantine would count there; 32 MB still holds every
# block freed in the recent past, which is where use-after-free shows.
export ASAN_OPTIONS="$common:quarantine_size_mb=32:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1:check_initialization_order=1:suppressions=$supp/asan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="$common:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
# Tests that bound how long an answer may take allow this many times as long: a sanitized program
# runs several times slower than the product build.
export TOLVANE_TEST_TIME_SCALE=${TOLVANE_TEST_TIME_SCALE:-4}

# Tests the address run leaves out: each forks while other threads run and starts threads in the
# child, whose first allocation can then wait for ever on a lock of clang 14's allocator that a
# parent thread held at the fork (the runtime takes no lock around fork before clang 15).
# And the ones that take every descriptor the process may have: the sanitizer's type check probes
# memory through a pipe of its own, which then fails, and it reports "object has invalid vptr" for
# an object that is sound (the product build runs them).
ASAN_SKIP='^(Terminate\.UncaughtExceptionInAChildSendsAFatalEventBeforeTheAbort|PanicHook\.ChildLogsThePanicAndAFatalReportArrivesBeforeTheAbort|SlotDeathTest\.LinesReachTheSidecarWhenNoDescriptorIsLeft|LoginListener\.RunningOutOfOpenFilesForAMomentDoesNotEndTheFlow|HomeWatcher\.AStartThatFailsForWantOfDescriptorsIsTriedAgain|HomeWatcher\.ARetryGivesWayToAReleaseAndToANewerRequest|FsWatchInotify\.AShortageIsToldApartFromAPathThatCannotBeWatched|FsWatchInotify\.AFirstStartShortOfDescriptorsFailsCleanlyAndALaterOneWorks|ResourceLimitsE2E\.AWatcherStartThatFailsForWantOfDescriptorsIsTriedAgain)$'
# Tests the thread run leaves out: the child of a fork made while other threads run starts
# threads of its own, which ThreadSanitizer refuses ("starting new threads after multi-threaded
# fork is not supported") by ending the child.
TSAN_SKIP='^(CheckpointRepo\.AForkedRunsFirstOpenRemovesTheLocksTheRunBeforeItLeft)$'

# ctest runs each test in its own process (as CI does), several at once.
status=0
cd "$dir"
if [ "$mode" = address ]; then
  nice -n "$nice_level" ctest --output-on-failure -j"$test_jobs" --timeout 1800 -LE keychain -E "$ASAN_SKIP" "$@" ||
    status=1
  # The keychain tests need a private session bus with an unlocked keyring; one at a time. Their
  # leaks are traced through GLib, which keeps no frame pointers: the slow unwinder sees past it,
  # so a suppression can name the library function that leaked.
  ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" nice -n "$nice_level" "$root/tests/keychain-session.sh" \
    ctest --output-on-failure -j1 --timeout 1800 -L keychain "$@" || status=1
else
  suites=("${THREAD_SUITES[@]}")
  for d in "${THREAD_DIRS[@]}"; do
    while read -r suite; do suites+=("$suite"); done < <(
      sed -nE 's/^TEST(_F|_P)?\(([A-Za-z0-9_]+),.*/\2/p' "$root/tests/$d"/*.cpp | sort -u)
  done
  pattern="^(.*/)?($(IFS='|'; echo "${suites[*]}"))\\."
  nice -n "$nice_level" ctest --output-on-failure -j"$test_jobs" --timeout 1800 \
    -R "$pattern" -E "$TSAN_SKIP" "$@" || status=1
fi

if [ -n "$(ls -A "$reports")" ]; then
  echo "Sanitizer reports (in $reports):" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit $status
