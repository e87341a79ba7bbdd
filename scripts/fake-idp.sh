#!/usr/bin/env bash
# Starts the fake identity provider the tests use (tolvane_fake_idp), for trying the core's sign-in
# on a machine without the real one. It is a test program: when build/ is the tests build it is
# built there; otherwise (build/ holds the app alone, as scripts/run.sh makes it) it is built in a
# build folder of its own, build-fake-idp/ (the configure preset "fake-idp"), after the packages
# it needs (`scripts/install-deps.sh fake-idp`: GoogleTest, gmock, cpp-httplib and the rest the
# tests' configuration asks for), so build/'s options are never changed. It serves in the
# background until it is stopped, and this prints, for `eval`, its address as TOLVANE_IDP_BASE and
# its process id as FAKE_IDP_PID (everything else goes to standard error):
#   eval "$(bash scripts/fake-idp.sh)"; ...; kill "$FAKE_IDP_PID"
# The tokens it issues name the user "user_01" (you@example.com) of the organisation "org_1".
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f build/CMakeCache.txt ] && grep -qE '^TOLVANE_BUILD_TESTS:[A-Z]+=(ON|TRUE|YES|1)$' build/CMakeCache.txt; then
  folder=build
  [ -x build/tests/tolvane_fake_idp ] || cmake --build build --target tolvane_fake_idp >&2
else
  folder=build-fake-idp
  bash scripts/install-deps.sh fake-idp >&2
  if [ ! -f "$folder/build.ninja" ]; then
    cmake --preset fake-idp >&2
  fi
  cmake --build "$folder" --target tolvane_fake_idp >&2
fi
out=$(mktemp)
"$folder/tests/tolvane_fake_idp" \
  --claims '{"userId":"user_01","email":"you@example.com","organizationId":"org_1"}' >"$out" 2>/dev/null </dev/null &
pid=$!
for _ in $(seq 1 100); do
  [ -s "$out" ] && break
  sleep 0.1
done
base=$(head -n 1 "$out")
rm -f "$out"
if [ -z "$base" ]; then
  kill "$pid" 2>/dev/null || true
  echo "the fake identity provider did not start" >&2
  exit 1
fi
printf 'export TOLVANE_IDP_BASE=%s\nFAKE_IDP_PID=%s\n' "$base" "$pid"
