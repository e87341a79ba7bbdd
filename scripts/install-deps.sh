#!/usr/bin/env bash
# Installs every Debian package the core needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache mold git
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgit2-dev libsqlite3-dev libcurl4-openssl-dev libarchive-dev
  libsodium-dev libssl-dev zlib1g-dev libpcre2-dev libicu-dev uuid-dev
  libsecret-1-dev libglib2.0-dev libbrotli-dev libpng-dev openssl
  # the window host (a module of its own): GTK 3 windows holding WebKitGTK web views
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # IDNA: the image cache's address keys for non-ASCII host names
  libidn2-dev
  # libdwfl: function names, files and lines of the stacks crash reports carry
  libdw-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  gnome-keyring libsecret-tools dbus
  nodejs procps util-linux xdg-utils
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
  # curl and jq: the README's headless walkthrough (and its test) sign in and read answers with them
  curl jq
  # exfat-fuse and exfatprogs: tests and crash trials make a case-insensitive folder without unnamed
  # files (an exFAT image on a loop device through FUSE, as on a USB stick); fuse3 gives fusermount3
  exfat-fuse exfatprogs fuse3
  # libfuse3-dev: the tests' own FUSE passthrough (tests/tools/passthrough.cpp) builds on it: a slow
  # folder, one without exchange renames, one that folds case with one inode number per file
  libfuse3-dev
  # strace: the Save's end-to-end test holds the app's renames and removals of two files for a few
  # seconds (fault injection) while the user edits them
  strace
  # python3: writes docs/commands.md from the code, and its test checks the file is current
  python3
  # minisign: the installer tests check the fake download service's signatures with it, and the
  # installer benchmark verifies with it as its yardstick
  minisign
  # rg: only the yardstick of the file search benchmark
  ripgrep
  # the window tests: a display of their own (xvfb-run, which needs xauth), the X tools through
  # which they act as a person would and look at the windows (xprop, xwininfo, xdotool), and
  # ImageMagick's import and convert for their screenshots; Xlib, with which a test presses a
  # window's close button as a window manager would
  xvfb xauth x11-utils xdotool imagemagick libx11-dev
  # clang and its sanitizer and libFuzzer runtimes: scripts/sanitize.sh and the fuzz targets build
  # with them, in build folders of their own (the product build stays g++)
  clang-14 libclang-rt-14-dev
)
# The installer tests pack the npm found on PATH as the resource "npm.tar.gz": Debian's npm only
# when no npm is there (nodejs builds from elsewhere carry their own).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
