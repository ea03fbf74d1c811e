#!/usr/bin/env bash
# quorbin-test-session: the program runs on a private session bus that is gone afterwards,
# its exit status comes through, and a process it leaves behind (even one that left its
# session) fails the run, is named and is ended.
set -euo pipefail
session=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A bus of its own, reachable, and its status passed on.
set +e
"$session" sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS" > "$0/address" &&
  dbus-send --session --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.ListNames >/dev/null &&
  exit 3' "$work"
rc=$?
set -e
[ "$rc" -eq 3 ] || { echo "exit status $rc, not the program's 3" >&2; exit 1; }
address=$(cat "$work/address")
[ -n "$address" ] || { echo "no session bus address was given" >&2; exit 1; }
if DBUS_SESSION_BUS_ADDRESS=$address dbus-send --session --dest=org.freedesktop.DBus --print-reply / \
  org.freedesktop.DBus.ListNames >/dev/null 2>&1; then
  echo "the private bus outlived the program" >&2
  exit 1
fi

# A left-over process, detached into a session of its own.
set +e
out=$("$session" sh -c 'setsid sh -c "echo \$\$ > $0/left.pid; exec sleep 600" </dev/null >/dev/null 2>&1 &
  while [ ! -s "$0/left.pid" ]; do sleep 0.05; done' "$work" 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] || { echo "a left-over process gave exit status $rc, not 1: $out" >&2; exit 1; }
grep -q "sleep 600" <<<"$out" || { echo "the left-over process was not named: $out" >&2; exit 1; }
pid=$(cat "$work/left.pid")
if [ -e "/proc/$pid" ]; then
  echo "the left-over process $pid still runs" >&2
  exit 1
fi
