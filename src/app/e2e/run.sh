#!/usr/bin/env bash
# The remote-session tests, in network and PID namespaces of their own (so only loopback is
# gathered, and nothing they start outlives them).
# Exits 77 (skipped) where that cannot be had. TARNO_E2E_TEST names another test file to run
# this way (default: session.test.mjs).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="${TARNO_SOURCE_DIR:-$(cd "$here/../../.." && pwd)}"
export TARNO_SOURCE_DIR="$source_dir"
export TARNO_HOST_BINARY="${TARNO_HOST_BINARY:-$source_dir/build/src/app/tarno-host}"

skip() {
  echo "SKIPPED: $*"
  exit 77
}

[[ "$(id -u)" == 0 ]] || skip "a private network namespace needs root"
command -v unshare >/dev/null || skip "unshare is not installed"
unshare --net --pid --fork --mount-proc true 2>/dev/null || skip "unshare is not permitted here"
unshare --net ip link add tarno0 type veth peer name tarno1 2>/dev/null ||
  skip "no veth interfaces in a network namespace here"
[[ -x /usr/bin/chromium ]] || skip "chromium is not installed"
for tool in node ip Xvfb dbus-daemon xdotool xclip xev xsetroot; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if [[ ! -x "$TARNO_HOST_BINARY" ]]; then
  echo "no host binary at $TARNO_HOST_BINARY" >&2
  exit 1
fi
client="$source_dir/tools/client"
if [[ ! -d "$client/node_modules/playwright-core" || ! -d "$client/node_modules/ws" ]]; then
  (cd "$client" && flock .npm-ci.lock npm ci --no-audit --no-fund --loglevel=error)
fi

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# bash stays process 1 of the namespace, so orphans are reaped; when it ends, so does the rest.
# The host gathers no candidates on loopback: a veth pair gives the namespace an address of
# its own, and traffic to a local address still goes over loopback.
exec unshare --net --pid --fork --mount-proc --kill-child -- bash -c '
  set -e
  ip link set lo up
  ip link add tarno0 type veth peer name tarno1
  ip addr add 10.253.0.1/30 dev tarno0
  ip link set tarno1 up
  ip link set tarno0 up
  set +e
  node --test --test-reporter=spec "${@:2}" "$1"
' bash "${TARNO_E2E_TEST:-$here/session.test.mjs}" "$@"
