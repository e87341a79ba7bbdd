#!/usr/bin/env bash
# Installs the Debian packages the core needs, in two sets:
#   bash scripts/install-deps.sh run     to build the app alone and run it (scripts/run.sh), and to
#                                        walk the README's headless road
#   bash scripts/install-deps.sh test    the run set and what the tests, the benchmarks, the fuzz
#                                        targets and the sanitizer builds need (scripts/test.sh, CI);
#                                        also what it does without an argument
#   bash scripts/install-deps.sh fake-idp
#                                        the run set and what building the tests' fake identity
#                                        provider needs (scripts/fake-idp.sh)
#   bash scripts/install-deps.sh --list SET   prints a set's packages, one a line, and installs
#                                        nothing
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

run_packages=(
  build-essential g++ cmake ninja-build pkg-config ccache mold git
  # the libraries the app links (CMakeLists.txt's finds)
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgit2-dev libsqlite3-dev libcurl4-openssl-dev libarchive-dev
  libsodium-dev libssl-dev zlib1g-dev libpcre2-dev libicu-dev uuid-dev
  libsecret-1-dev libglib2.0-dev libbrotli-dev libpng-dev
  # the window host (a module of its own): GTK 3 windows holding WebKitGTK web views
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # IDNA: the image cache's address keys for non-ASCII host names
  libidn2-dev
  # libdwfl: function names, files and lines of the stacks crash reports carry
  libdw-dev
  # the sidecar runs `node`; the sign-in is kept in the Secret Service keyring on the session bus;
  # links and the sign-in page open with xdg-open
  nodejs gnome-keyring dbus xdg-utils
  # curl and jq: the README's headless road signs in and reads answers with them
  curl jq
)

# The fake identity provider is a test program: configuring the tests needs GoogleTest, gmock and
# cpp-httplib, the FUSE passthrough's library, python3 and Xlib.
fake_idp_packages=(
  libgtest-dev libgmock-dev libcpp-httplib-dev libfuse3-dev python3 libx11-dev
)

test_packages=(
  "${fake_idp_packages[@]}"
  libbenchmark-dev
  # openssl: the tests' loopback certificates; secret-tool: the keychain tests' items; procps and
  # util-linux: the tests look at processes and attach loop devices
  openssl libsecret-tools procps util-linux
  # dpkg-dev: the Debian package's dependencies (dpkg-shlibdeps, which cpack runs);
  # desktop-file-utils: the install test checks the desktop entry with desktop-file-validate
  dpkg-dev desktop-file-utils
  # inotifywait: only the yardstick of the file watcher's start-up benchmark
  inotify-tools
  # setfacl: the write probe's test of a folder whose ACL grants what its mode bits deny
  acl
  # ip: the image cache's address test puts its hosts on the loopback device of a private
  # network namespace
  iproute2
  # exfat-fuse and exfatprogs: tests and crash trials make a case-insensitive folder without unnamed
  # files (an exFAT image on a loop device through FUSE, as on a USB stick); fuse3 gives fusermount3
  exfat-fuse exfatprogs fuse3
  # (libfuse3-dev, above: the tests' own FUSE passthrough, tests/tools/passthrough.cpp, builds on it:
  # a slow folder, one without exchange renames, one that folds case with one inode number per file)
  # strace: the Save's end-to-end test holds the app's renames and removals of two files for a few
  # seconds (fault injection) while the user edits them
  strace
  # (python3, above: writes docs/commands.md from the code, and its test checks the file is current)
  # minisign: the installer tests check the fake download service's signatures with it, and the
  # installer benchmark verifies with it as its yardstick
  minisign
  # rg: only the yardstick of the file search benchmark
  ripgrep
  # the window tests: a display of their own (xvfb-run, which needs xauth), the X tools through
  # which they act as a person would and look at the windows (xprop, xwininfo, xdotool), and
  # ImageMagick's import and convert for their screenshots; Xlib, with which a test presses a
  # window's close button as a window manager would
  xvfb xauth x11-utils xdotool imagemagick
  # clang and its sanitizer and libFuzzer runtimes: scripts/sanitize.sh and the fuzz targets build
  # with them, in build folders of their own (the product build stays g++)
  clang-14 libclang-rt-14-dev
)
# The installer tests pack the npm found on PATH as the resource "npm.tar.gz": Debian's npm only
# when no npm is there (nodejs builds from elsewhere carry their own).
if ! command -v npm >/dev/null 2>&1; then
  test_packages+=(npm)
fi

list_only=false
if [ "${1:-}" = "--list" ]; then
  list_only=true
  shift
fi
case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  fake-idp) packages=("${run_packages[@]}" "${fake_idp_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: bash scripts/install-deps.sh [--list] [run|fake-idp|test]" >&2
    exit 2
    ;;
esac
if $list_only; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
