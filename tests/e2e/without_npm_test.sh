#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A build without the page's npm parts (a package build without network, a
# developer without Node.js): the source tree configured with the plotting
# library's folder absent, the simulator built from it, and the development
# stack run with that simulator. The stack starts, a device pushes, and the
# page and its state answer, the page without the plotting library.
#
# Usage: without_npm_test.sh SOURCE_DIR KAVRO_DEVICE
set -euo pipefail
SOURCE=$1
DEVICE=$2
STACK_TOOL=$SOURCE/tools/kavro-dev-stack/kavro-dev-stack
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-without-npm.XXXXXX")
trap '"$STACK_TOOL" -d "$WORK/stack" stop >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT

fail() {
  echo "FAILED: $*" >&2
  for log in "$WORK/configure.log" "$WORK/build.log" "$WORK/start.log" "$WORK/stack/sim.log"; do
    [ -f "$log" ] && { echo "--- the end of $(basename "$log") ---" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# GET PATH of the page: the whole answer, headers first.
get() {
  timeout 20 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" &&
    printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n" "$2" "$1" >&3 && cat <&3' \
    get "$KAVRO_WEB_PORT" "$1"
}

cmake -S "$SOURCE" -B "$WORK/build" -G Ninja -DKAVRO_UPLOT_DIR="$WORK/no-npm-folder" -DKAVRO_BUILD_TESTS=OFF \
  -DKAVRO_BUILD_EXAMPLES=OFF >"$WORK/configure.log" 2>&1 || fail "the configure without the npm folder"
cmake --build "$WORK/build" --target kavro-agent-sim >"$WORK/build.log" 2>&1 || fail "the simulator's build"
SIM=$WORK/build/tools/agent-sim/kavro-agent-sim
[ ! -e "$WORK/build/tools/agent-sim/web/uPlot.iife.min.js" ] || fail "the build has a plotting library"

"$STACK_TOOL" -d "$WORK/stack" start --sim "$SIM" --owner $$ >"$WORK/start.log" 2>&1 || fail "the stack's start"
eval "$("$STACK_TOOL" -d "$WORK/stack" env)"
grep -q "without plots" "$WORK/stack/sim.log" || fail "the simulator's log does not say the plots are off"

device() { "$DEVICE" -c "$KAVRO_DEVICE_CONFIG" -t 25 "$@"; }
device provision >/dev/null || fail "provision"
sensor=$(device --json create-sensor Boiler | sed -n 's/.*"sensorId": *"\([^"]*\)".*/\1/p')
[ -n "$sensor" ] || fail "create-sensor"
metric=$(device --json create-metrics "$sensor" temperature:celsius | sed -n 's/.*"metricId": *"\([^"]*\)".*/\1/p')
[ -n "$metric" ] || fail "create-metrics"
device push "$sensor" "$metric=21.5" >/dev/null || fail "push"

state=$(get /api/state) || fail "no answer from /api/state"
[[ $state == "HTTP/1.1 200 "* ]] || fail "/api/state: ${state:0:200}"
[[ $state == *"\"metricId\":\"$metric\""*"\"value\":\"21.5\""* ]] || fail "the pushed value is not in the state: $state"
page=$(get /) || fail "no answer from /"
[[ $page == "HTTP/1.1 200 "* ]] || fail "the page: ${page:0:200}"
[[ $page != *uPlot.iife* && $page != *uPlot.min.css* ]] || fail "the page loads the plotting library that is not there"
[[ $page == *dashboard.js* ]] || fail "the page lacks its script"
[[ $page == *"No plots"*setup.sh* ]] || fail "the page does not say how to get the plots"
library=$(get /uPlot.iife.min.js) || fail "no answer for the plotting library"
[[ $library == "HTTP/1.1 404 "* ]] || fail "the absent plotting library: ${library:0:200}"
"$STACK_TOOL" -d "$WORK/stack" stop >/dev/null || fail "the stack did not stop cleanly"
