#!/bin/bash
# SPDX-License-Identifier: MIT
# The tests' and the demo's way to run the development stack: the verbs of
# tools/kavro-dev-stack/kavro-dev-stack with the folder as first argument.
#
# Usage: stack.sh VERB DIR [ARGS]
#   start DIR SIM_BINARY [OWNER_PID [START_OPTIONS...]]
#                                      the stack stops when OWNER_PID (default:
#                                      the caller of this script) ends; the
#                                      options go to kavro-dev-stack start
#   stop|status|env|control|kill-broker|start-broker|restart-broker DIR [ARGS]
#                                      as kavro-dev-stack -d DIR VERB [ARGS]
set -uo pipefail
TOOL=$(cd "$(dirname "$0")/../../tools/kavro-dev-stack" && pwd)/kavro-dev-stack
verb=${1:-}
dir=${2:-}
if [ -z "$verb" ] || [ -z "$dir" ]; then
  echo "usage: stack.sh start|stop|status|env|control|kill-broker|start-broker|restart-broker DIR ..." >&2
  exit 2
fi
shift 2
if [ "$verb" = start ]; then
  exec "$TOOL" -d "$dir" start --sim "${1:?stack.sh start DIR SIM_BINARY [OWNER_PID]}" --owner "${2:-$PPID}" "${@:3}"
fi
exec "$TOOL" -d "$dir" "$verb" "$@"
