#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the simulator's web page and its browser test need, installed when
# missing (./run calls this; it is idempotent): Debian's HTTP library for the
# simulator, Chromium for the test, Node.js with npm, and this folder's npm
# packages (uPlot, bundled with the page; playwright-core, which drives the
# Chromium installed here and never downloads a browser of its own), exactly
# as package-lock.json pins them. Debian 12's nodejs (18) is new enough.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../common/npm_folder.sh
. "$HERE/../../common/npm_folder.sh"

missing=()
dpkg-query -W -f='${Status}' libcpp-httplib-dev 2>/dev/null | grep -q "install ok installed" ||
  missing+=(libcpp-httplib-dev)
[ -x /usr/bin/chromium ] || missing+=(chromium)
npm_folder_setup "$HERE" 18 playwright-core ${missing[@]+"${missing[@]}"}
