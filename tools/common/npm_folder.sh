#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The one way a folder of npm packages of the tools is set up, sourced by
# the folder's setup.sh (which ./run calls; it is idempotent):
#
#   npm_folder_setup FOLDER MIN_NODE_MAJOR WHAT [DEBIAN_PACKAGE...]
#
# installs the Debian packages named (those the caller found missing), and
# Node.js with npm when absent (they may come from elsewhere than Debian:
# only what is absent is installed); checks Node's major version for WHAT;
# then runs `npm ci` in FOLDER again only when its package-lock.json changed
# since the last one, exactly as the lock file pins the packages. No
# package's install script runs, and no browser is downloaded.

npm_folder_as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

npm_folder_setup() {
  local folder=$1 min=$2 what=$3
  shift 3
  local missing=("$@") major stamp
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    npm_folder_as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
    npm_folder_as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      --no-install-recommends "${missing[@]}"
  fi
  major=$(node -p 'process.versions.node.split(".")[0]')
  if [ "$major" -lt "$min" ]; then
    echo "Node.js $(node --version) is too old for $what ($min or later)" >&2
    return 1
  fi
  stamp=$folder/node_modules/.package-lock.json
  if [ ! -f "$stamp" ] || [ "$folder/package-lock.json" -nt "$stamp" ]; then
    (cd "$folder" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
}
