#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: check_licence.sh [TOP]
# Fails on a source, header, script or CMake file of the project without an
# SPDX-License-Identifier line in its first five lines. Data (fuzz corpora,
# Debian control files, documents) is not looked at.
set -u
top=${1:-"$(dirname "$0")/.."}
cd "$top" || exit 2
missing=0
while IFS= read -r f; do
  [ -f "$f" ] || continue
  case "$f" in
    LICENSE | fuzz/corpus/* | */debian/* | *.md | *.json | *.txt | *.map | *.png | *.svg | .git* | .clang-format) ;;
    *)
      if ! head -n 5 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "no SPDX-License-Identifier line: $f"
        missing=1
      fi
      ;;
  esac
  # CMakeLists.txt is CMake, whatever its extension says.
  case "$f" in
    */CMakeLists.txt | CMakeLists.txt)
      head -n 5 "$f" | grep -q 'SPDX-License-Identifier: MIT' || { echo "no SPDX-License-Identifier line: $f"; missing=1; }
      ;;
  esac
done < <(git ls-files 2>/dev/null || find . -type f -not -path './build*' -not -path './.git/*' | sed 's|^\./||')
[ -f LICENSE ] || { echo "no LICENSE at the top"; missing=1; }
exit $missing
