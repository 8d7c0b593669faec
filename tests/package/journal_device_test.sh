#!/bin/bash
# SPDX-License-Identifier: MIT
# The systemd example (examples/systemd) against the development stack: it
# provisions, connects, has one check answered and exits with 0, its lines
# and the library's going through syslog(3) (copied to standard error with
# --stderr, as the journal would get them).
#
# Usage: journal_device_test.sh JOURNAL_DEVICE SIMULATOR
set -uo pipefail
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
STACK=$SOURCE/tools/kavro-dev-stack/kavro-dev-stack
DEVICE=${1:?usage: journal_device_test.sh JOURNAL_DEVICE SIMULATOR}
SIM=${2:?usage: journal_device_test.sh JOURNAL_DEVICE SIMULATOR}

fail() {
  echo "journal_device_test: FAILED: $*" >&2
  exit 1
}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-journal.XXXXXX") || fail "no temporary folder"
trap '"$STACK" -d "$WORK/stack" stop >/dev/null 2>&1; rm -rf "$WORK"' EXIT
"$STACK" -d "$WORK/stack" start --sim "$SIM" --owner $$ >"$WORK/stack.out" 2>&1 || {
  cat "$WORK/stack.out" >&2
  fail "kavro-dev-stack start"
}
timeout 120 "$DEVICE" "$WORK/stack/device/kavro.conf" --once --stderr >"$WORK/out" 2>"$WORK/log" ||
  fail "journal_device ended with $?: $(cat "$WORK/out" "$WORK/log")"
for line in "device dev-" "connected to the agent's broker" "the agent answered the check" "stopped"; do
  grep -q "^kavro-journal-device\[[0-9]*\]: $line" "$WORK/log" || fail "no syslog line \"$line\" in: $(cat "$WORK/log")"
done
# The library's own lines of level Info and above come through OnLogLevel.
[ "$(grep -c '^kavro-journal-device\[' "$WORK/log")" -gt 4 ] || fail "no line of the library in: $(cat "$WORK/log")"
echo "journal_device_test: the systemd example ran its check, every line through syslog"
