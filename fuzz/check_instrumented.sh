#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_instrumented.sh TARGET CORPUS SOURCES: one pass of the fuzz target
# over its corpus must reach a function defined in a .cpp file under SOURCES
# (the library's src folder) as libFuzzer counts coverage. A target linked
# to library objects compiled without libFuzzer's coverage counters sees
# only its own code and mutates blind; it still runs, so nothing else tells.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 TARGET CORPUS SOURCES" >&2; exit 2; }
target=$1 corpus=$2 sources=$3
# Without it the coverage lists addresses, not files.
command -v llvm-symbolizer >/dev/null || { echo "$0: llvm-symbolizer is missing (package llvm)" >&2; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# -runs=0: the corpus runs once and nothing is mutated or added.
if ! "$target" -runs=0 -print_coverage=1 "$corpus" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
# A line such as "COVERED_FUNC: hits: 1 edges: 3/19 LoadConfig SOURCES/core/config.cpp:306".
if ! awk -v src=" $sources/" 'index($0, "COVERED_FUNC: ") == 1 && index($0, src) && $NF ~ /\.cpp:[0-9]+$/ { found = 1 }
    END { exit !found }' "$log"; then
  echo "$(basename "$target"): its corpus reaches no function of $sources/*.cpp in libFuzzer's coverage:" \
    "the library's objects it links carry no coverage counters (-fsanitize=fuzzer-no-link)" >&2
  exit 1
fi
