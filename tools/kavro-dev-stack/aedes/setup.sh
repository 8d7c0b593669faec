#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the development stack's aedes broker needs, installed when missing
# (./run calls this; it is idempotent): Node.js with npm, and this folder's
# npm packages (aedes and what it depends on) exactly as package-lock.json
# pins them. Debian 12's nodejs (18) is new enough.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 16 ]; then
  echo "Node.js $(node --version) is too old for aedes (16 or later)" >&2
  exit 1
fi

# npm ci again only when the lock file changed since the last one. No
# package's install script runs.
stamp=$HERE/node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ "$HERE/package-lock.json" -nt "$stamp" ]; then
  (cd "$HERE" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
