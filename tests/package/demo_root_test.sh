#!/bin/bash
# SPDX-License-Identifier: MIT
# `./run demo` on a fresh Debian 12 root: it installs what it runs and no
# more (no Node.js, npm, Chromium or npm folder), builds, and the example
# device goes through its whole life. Not part of ctest: it needs a root
# made by debootstrap, the network to Debian's mirror, root rights, and some
# minutes.
#
# Usage: demo_root_test.sh ROOT
#   ROOT  a root made by: debootstrap --variant=minbase bookworm ROOT
#         (it is changed: packages are installed into it, the tree copied to
#         ROOT/src/kavroclient)
set -uo pipefail
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
ROOT=$(cd "${1:?usage: demo_root_test.sh ROOT}" && pwd) || exit 2

fail() {
  echo "demo_root_test: FAILED: $*" >&2
  exit 1
}
[ -x "$ROOT/usr/bin/apt-get" ] || fail "$ROOT is not a Debian root"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}"; done
}
trap cleanup EXIT
for dir in proc sys dev dev/pts; do
  mount --bind "/$dir" "$ROOT/$dir" || fail "mount $ROOT/$dir"
  mounted+=("$ROOT/$dir")
done
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"

# The tree as git has it (with what is not committed yet), without builds.
rm -rf "$ROOT/src/kavroclient"
mkdir -p "$ROOT/src/kavroclient"
(cd "$SOURCE" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion) |
  tar -xf - -C "$ROOT/src/kavroclient" || fail "copying the tree"

in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
before=$(in_root dpkg-query -W -f='${Package}\n' | sort)
in_root bash -c 'cd /src/kavroclient && ./run demo' >"$ROOT/demo.log" 2>&1
status=$?
after=$(in_root dpkg-query -W -f='${Package}\n' | sort)
added=$(comm -13 <(echo "$before") <(echo "$after"))
echo "demo_root_test: ./run demo installed $(wc -l <<<"$added") packages ($(wc -l <<<"$before") before)"
[ $status -eq 0 ] || fail "./run demo ended with $status; the end of its output: $(tail -n 30 "$ROOT/demo.log")"
grep -q 'demo: done: every step passed' "$ROOT/demo.log" || fail "the demo did not finish: $(tail -n 20 "$ROOT/demo.log")"
unwanted=$(grep -xE 'nodejs|npm|chromium|chromium-common|node-.*|libnode[0-9]*' <<<"$added" | tr '\n' ' ')
[ -z "$unwanted" ] || fail "./run demo installed what it does not run: $unwanted"
if in_root sh -c 'command -v node || command -v npm || command -v chromium'; then
  fail "node, npm or chromium is on the root's PATH after the demo"
fi
modules=$(find "$ROOT/src/kavroclient" -name node_modules -type d | head -n 3)
[ -z "$modules" ] || fail "the demo set up an npm folder: $modules"
echo "demo_root_test: the demo ran through on a fresh root without Node.js, npm or Chromium"
