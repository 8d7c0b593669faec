#!/bin/bash
# SPDX-License-Identifier: MIT
# libkavroclient1's symbols file (cmake/debian/symbols) names exactly what
# the shared object exports, each NAME@NODE with the version that brought
# it: a name that appears or disappears without it fails here, before a
# package is built. dpkg-gensymbols -c4 compares them.
#
# Usage: debian_symbols_test.sh LIBRARY SYMBOLS VERSION
set -uo pipefail
LIB=${1:?usage: debian_symbols_test.sh LIBRARY SYMBOLS VERSION}
SYMBOLS=${2:?usage: debian_symbols_test.sh LIBRARY SYMBOLS VERSION}
VERSION=${3:?usage: debian_symbols_test.sh LIBRARY SYMBOLS VERSION}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-symbols.XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
# dpkg-gensymbols reads the package's architecture from a control file.
mkdir "$WORK/debian"
printf 'Source: kavroclient\n\nPackage: libkavroclient1\nArchitecture: any\n' >"$WORK/debian/control"
if ! out=$(cd "$WORK" && dpkg-gensymbols -plibkavroclient1 -v"$VERSION" -e"$LIB" -I"$SYMBOLS" \
  -O"$WORK/generated.symbols" -c4 2>&1); then
  echo "debian_symbols_test: FAILED: what $LIB exports and $SYMBOLS differ (- only in the file, + only in the library):"
  echo "$out"
  exit 1
fi
echo "debian_symbols_test: $SYMBOLS matches what $(basename "$LIB") exports"
