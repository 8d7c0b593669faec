#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: a local mosquitto broker and the agent simulator (stack.sh) in a
# temporary folder, and the example device program (examples/device_demo.c)
# going through a device's whole life against them.
#
# Usage: tests/e2e/demo.sh BUILD_DIR [--verbose]
#   BUILD_DIR  a build folder with examples/device_demo and the simulator
#   --verbose  also print the library's log lines
# Exits with the device program's status: 0 when every step passed.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-}
VERBOSE=${2:-}
if [ -z "$BUILD" ] || { [ -n "$VERBOSE" ] && [ "$VERBOSE" != --verbose ]; }; then
  echo "usage: $0 BUILD_DIR [--verbose]" >&2
  exit 2
fi
BUILD=$(cd "$BUILD" && pwd) || exit 2
DEVICE=$BUILD/examples/device_demo
SIM=$BUILD/tools/agent-sim/kavro-agent-sim
STACK=$HERE/stack.sh
# A step waits 30 s at most; the whole life takes a few seconds.
DEADLINE_SECONDS=180

say() { printf 'demo: %s\n' "$*"; }
fail() {
  printf 'demo: FAILED: %s\n' "$*" >&2
  exit 1
}

for program in "$DEVICE" "$SIM"; do
  [ -x "$program" ] || fail "$program is not built (build the project first, or use ./run demo)"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-demo.XXXXXX") || fail "cannot make a temporary folder"
DEVICE_PID=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$DEVICE_PID" ] && kill -0 "$DEVICE_PID" 2>/dev/null; then
    kill -TERM "$DEVICE_PID" 2>/dev/null
    wait "$DEVICE_PID" 2>/dev/null
  fi
  if [ -e "$WORK/stack/stack.env" ] || [ -e "$WORK/stack/sim.pid" ]; then
    if ! "$STACK" stop "$WORK/stack" >"$WORK/stop.out" 2>&1; then
      cat "$WORK/stop.out" >&2
      [ "$status" -eq 0 ] && status=1
    fi
  fi
  if [ "$status" -ne 0 ] && [ -d "$WORK/stack" ]; then
    echo "--- the end of the simulator's log ---" >&2
    tail -n 15 "$WORK/stack/sim.log" >&2 2>/dev/null
    echo "--- the end of the broker's log ---" >&2
    tail -n 15 "$WORK/stack/mosquitto.log" >&2 2>/dev/null
  fi
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "starting a local mosquitto broker and the agent simulator (test certificates made just now)"
"$STACK" start "$WORK/stack" "$SIM" $$ >"$WORK/start.out" 2>&1 || {
  cat "$WORK/start.out" >&2
  fail "the broker and the simulator did not start"
}
# KEY=VALUE lines: the ports, the authority certificate, the simulator's files.
while IFS='=' read -r key value; do
  [ -n "$key" ] && printf -v "$key" '%s' "$value"
done <"$WORK/stack/stack.env"
say "broker on $KAVRO_HOST: provisioning port $KAVRO_PROVISION_PORT (TLS), main port $KAVRO_MAIN_PORT (TLS with client certificates)"

mkdir -m 700 "$WORK/device"
cp "$KAVRO_CA_FILE" "$WORK/device/ca.crt"
CONFIG=$WORK/device/client.conf
cat >"$CONFIG" <<EOF
MqttHost $KAVRO_HOST
MqttPort $KAVRO_MAIN_PORT
MqttProvisionPort $KAVRO_PROVISION_PORT
MqttKeepAlive 30
CaFile $WORK/device/ca.crt
CertFolder $WORK/device/certs
ClientName demo-boiler
EOF
say "the device's configuration file:"
sed 's/^/      /' "$CONFIG"

# The certificate that the simulator issues is valid for a year; it tells
# this device that it expires in ten days, so that the check renews it.
"$STACK" control "$WORK/stack" set-client-expiry 10 >"$WORK/control.out" 2>&1 || {
  cat "$WORK/control.out" >&2
  fail "the simulator did not take the expiry setting"
}
say "the simulator will report the client certificate as expiring in 10 days, so the check renews it"

# The simulator's id for the device: the common name of the certificate it issued.
issued_client_id() {
  sed -n 's/.*"clientId": *"\([^"]*\)".*/\1/p' "$KAVRO_SIM_STATE" 2>/dev/null | head -n 1
}

# Whether the simulator's state shows $1 (an extended regular expression),
# waiting a little: it records what it did just after it has answered.
seen_by_simulator() {
  local tries=100
  while ((tries-- > 0)); do
    grep -Eq "$1" "$KAVRO_SIM_STATE" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

send_jobs() {
  local client sensor
  client=$(issued_client_id)
  [ -n "$client" ] || {
    say "the simulator has issued no certificate, so it has no device to send the commands to"
    return 1
  }
  sensor='{"name":"CPU load","sensorId":"cpu-1","frequency":30,"monitoringService":"cpu","metrics":[{"metricId":"load"}]}'
  say "the simulator sends the create-sensor-job command for cpu-1 to $client"
  "$STACK" control "$WORK/stack" job-create "$client" "$sensor" >"$WORK/control.out" 2>&1 || {
    cat "$WORK/control.out" >&2
    return 1
  }
  say "the simulator sends the delete-sensor-job command for cpu-1"
  "$STACK" control "$WORK/stack" job-delete "$client" cpu-1 >"$WORK/control.out" 2>&1 || {
    cat "$WORK/control.out" >&2
    return 1
  }
}

say "running $DEVICE"
echo
mkfifo "$WORK/device.out"
# shellcheck disable=SC2086 # VERBOSE is empty or one word
timeout -s TERM "$DEADLINE_SECONDS" "$DEVICE" "$CONFIG" $VERBOSE >"$WORK/device.out" 2>&1 &
DEVICE_PID=$!
while IFS= read -r line; do
  printf '%s\n' "$line"
  case "$line" in
    "    OnCertificateRenew: done"*)
      seen_by_simulator '"kind": *"renewal"' && say "the simulator has issued a renewed certificate for $(issued_client_id)"
      ;;
    "==> Wait for the agent's two sensor-job commands"*)
      send_jobs || say "the commands could not be sent; the device will give up waiting"
      ;;
  esac
done <"$WORK/device.out"
wait "$DEVICE_PID"
status=$?
DEVICE_PID=
echo

if [ "$status" -eq 124 ]; then
  fail "the device program did not finish within $DEADLINE_SECONDS s"
elif [ "$status" -ne 0 ]; then
  fail "the device program ended with status $status"
fi
seen_by_simulator '"deprovisioned": *true' || fail "the simulator did not see the deprovisioning"
seen_by_simulator '"kind": *"renewal"' || fail "the simulator issued no renewed certificate"
say "the simulator issued a certificate and a renewed one, and saw the device deprovision itself"
say "done: every step passed; stopping the broker and the simulator"
exit 0
