#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the development stack's aedes broker needs, installed when missing
# (./run calls this; it is idempotent): Node.js with npm, and this folder's
# npm packages (aedes and what it depends on) exactly as package-lock.json
# pins them. Debian 12's nodejs (18) is new enough.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../common/npm_folder.sh
. "$HERE/../../common/npm_folder.sh"

npm_folder_setup "$HERE" 16 aedes
