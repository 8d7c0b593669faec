#!/bin/bash
# SPDX-License-Identifier: MIT
# A device program with functions of its own named as the library's internal
# ones (own_names.c) links statically against libkavroclient.a, beside the
# README's example, and runs through against the development stack: the
# archive defines only the interface's names, and its calls stay inside it.
#
# Usage: own_names_test.sh ARCHIVE SIMULATOR
set -uo pipefail
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
STACK=$SOURCE/tools/kavro-dev-stack/kavro-dev-stack
ARCHIVE=${1:?usage: own_names_test.sh ARCHIVE SIMULATOR}
SIM=${2:?usage: own_names_test.sh ARCHIVE SIMULATOR}

fail() {
  echo "own_names_test: FAILED: $*" >&2
  exit 1
}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-own-names.XXXXXX") || fail "no temporary folder"
trap '"$STACK" -d "$WORK/stack" stop >/dev/null 2>&1; rm -rf "$WORK"' EXIT

"$SOURCE/tests/package/readme_example.sh" "$SOURCE/README.md" >"$WORK/example.c"
grep -q KAVRO_NewClient "$WORK/example.c" || fail "no example program found in README.md"
# What kavroclient.pc gives with --static.
deps=$(pkg-config --static --libs libmosquitto json-c libssl libcrypto) || fail "pkg-config of the libraries"
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$SOURCE/include" -c -o "$WORK/example.o" "$WORK/example.c" &&
  cc -std=gnu99 -Wall -Wextra -Werror -c -o "$WORK/own_names.o" "$SOURCE/tests/package/own_names.c" &&
  cc -o "$WORK/device" "$WORK/example.o" "$WORK/own_names.o" "$ARCHIVE" $deps -lstdc++ -lm -pthread \
    >"$WORK/cc.log" 2>&1 || {
  cat "$WORK/cc.log" >&2
  fail "a program with its own sha256, LogMessage, LoadConfig, StrnDup and MessageCallback does not link with $ARCHIVE"
}
if ldd "$WORK/device" | grep -q libkavroclient; then
  fail "the program linked with $ARCHIVE loads libkavroclient.so"
fi

"$STACK" -d "$WORK/stack" start --sim "$SIM" --owner $$ >"$WORK/stack.out" 2>&1 || {
  cat "$WORK/stack.out" >&2
  fail "kavro-dev-stack start"
}
timeout 120 "$WORK/device" "$WORK/stack/device/kavro.conf" >"$WORK/out" 2>"$WORK/err"
status=$?
[ $status -eq 0 ] || fail "the program ended with $status: $(cat "$WORK/out" "$WORK/err")"
grep -q '^"Boiler" is sensor ' "$WORK/out" || fail "the program did not create its sensor: $(cat "$WORK/out")"
echo "own_names_test: the program's own names and libkavroclient.a's interface live side by side"
