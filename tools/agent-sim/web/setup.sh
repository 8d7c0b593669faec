#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the simulator's web page and its browser test need, installed when
# missing (./run calls this; it is idempotent): Debian's HTTP library for the
# simulator, Chromium for the test, Node.js with npm, and this folder's npm
# packages (uPlot, bundled with the page; playwright-core, which drives the
# Chromium installed here and never downloads a browser of its own), exactly
# as package-lock.json pins them.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
dpkg-query -W -f='${Status}' libcpp-httplib-dev 2>/dev/null | grep -q "install ok installed" ||
  missing+=(libcpp-httplib-dev)
[ -x /usr/bin/chromium ] || missing+=(chromium)
# Node.js may come from elsewhere than Debian (with its own npm): only what
# is absent is installed. Debian 12's nodejs (18) is new enough.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 18 ]; then
  echo "Node.js $(node --version) is too old for playwright-core (18 or later)" >&2
  exit 1
fi

# npm ci again only when the lock file changed since the last one. No
# package's install script runs.
stamp=$HERE/node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ "$HERE/package-lock.json" -nt "$stamp" ]; then
  (cd "$HERE" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
