#!/usr/bin/env bash
# Starts the fake identity provider the tests use (build/tests/tolvane_fake_idp), for trying the
# core's sign-in on a machine without the real one; builds it first when it is missing. It serves
# in the background until it is stopped, and this prints, for `eval`, its address as
# TOLVANE_IDP_BASE and its process id as FAKE_IDP_PID:
#   eval "$(bash scripts/fake-idp.sh)"; ...; kill "$FAKE_IDP_PID"
# The tokens it issues name the user "user_01" (you@example.com) of the organisation "org_1".
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/tests/tolvane_fake_idp ]; then
  bash scripts/build.sh --target tolvane_fake_idp >&2
fi
out=$(mktemp)
build/tests/tolvane_fake_idp \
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
