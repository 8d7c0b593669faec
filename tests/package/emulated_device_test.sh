#!/bin/bash
# SPDX-License-Identifier: MIT
# A cross-built kavro-device, run under qemu-user, against the development
# stack of the build machine over TLS: it provisions, creates a sensor and a
# metric, pushes a value, lists it back and pings.
#
# Usage: emulated_device_test.sh EMULATOR DEVICE SIMULATOR
#   EMULATOR   the command that runs a target program ("qemu-aarch64-static
#              -L /usr/aarch64-linux-gnu"), split at spaces
#   DEVICE     the cross-built kavro-device
#   SIMULATOR  kavro-agent-sim built for the build machine
set -uo pipefail
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
STACK=$SOURCE/tools/kavro-dev-stack/kavro-dev-stack

fail() {
  echo "emulated_device_test: FAILED: $*" >&2
  exit 1
}
[ $# -eq 3 ] || fail "usage: $0 EMULATOR DEVICE SIMULATOR"
read -r -a emulator <<<"$1"
DEVICE=$2
SIM=$3
[ -x "$DEVICE" ] || fail "$DEVICE is not built"
[ -x "$SIM" ] || fail "$SIM is not built"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-emulated.XXXXXX") || fail "no temporary folder"
cleanup() {
  "$STACK" -d "$WORK/stack" stop >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
"$STACK" -d "$WORK/stack" start --sim "$SIM" --owner $$ >"$WORK/stack.out" 2>&1 || {
  cat "$WORK/stack.out" >&2
  fail "kavro-dev-stack start"
}
CONFIG=$WORK/stack/device/kavro.conf

# device STEP ARGS...: one kavro-device run under the emulator, its JSON
# output in $WORK/STEP.out; a failure shows it with the library's log.
device() {
  local step=$1
  shift
  if ! timeout 120 "${emulator[@]}" "$DEVICE" -c "$CONFIG" -t 30 --json "$@" >"$WORK/$step.out" 2>"$WORK/$step.err"; then
    cat "$WORK/$step.out" "$WORK/$step.err" >&2
    timeout 120 "${emulator[@]}" "$DEVICE" -c "$CONFIG" -t 30 -v "$@" >&2
    fail "kavro-device $* under ${emulator[0]}"
  fi
}
# field STEP KEY: the first text value of KEY in STEP's output.
field() {
  grep -o "\"$2\":\"[^\"]*\"" "$WORK/$1.out" | head -n 1 | cut -d'"' -f4
}

arch=$(file -b "$DEVICE")
case "$arch" in *x86-64* | *80386*) fail "$DEVICE is built for the build machine ($arch)" ;; esac

device provision provision
client=$(field provision clientId)
[ -n "$client" ] || fail "provision printed $(cat "$WORK/provision.out")"
device sensor create-sensor Boiler
sensor=$(field sensor sensorId)
[ -n "$sensor" ] || fail "create-sensor printed $(cat "$WORK/sensor.out")"
device metrics create-metrics "$sensor" temperature:celsius
metric=$(field metrics metricId)
[ -n "$metric" ] || fail "create-metrics printed $(cat "$WORK/metrics.out")"
device push push "$sensor" "$metric=21.5"
device describe describe "$sensor" "$metric"
grep -q '21.5' "$WORK/describe.out" || fail "the pushed value is not described back: $(cat "$WORK/describe.out")"
device ping ping
grep -q '"ok":true' "$WORK/ping.out" || fail "ping printed $(cat "$WORK/ping.out")"

"$STACK" -d "$WORK/stack" stop >"$WORK/stop.out" 2>&1 || fail "kavro-dev-stack stop: $(cat "$WORK/stop.out")"
echo "emulated_device_test: $client (${arch%%,*}, under ${emulator[-1]##*/}) provisioned, created $sensor, pushed, pinged"
