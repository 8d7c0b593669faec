#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the development stack's broker cluster (kavro-dev-stack start
# --cluster 2) needs besides the aedes broker of ../aedes, installed when
# missing (./run soak calls this; it is idempotent): Redis and HAProxy from
# Debian, and this folder's npm packages (aedes' Redis store and emitter)
# exactly as package-lock.json pins them.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../common/npm_folder.sh
. "$HERE/../../common/npm_folder.sh"

missing=()
PATH=$PATH:/usr/sbin:/sbin
command -v redis-server >/dev/null || missing+=(redis-server)
command -v haproxy >/dev/null || missing+=(haproxy)
"$HERE/../aedes/setup.sh"
npm_folder_setup "$HERE" 16 "the cluster's Redis store" ${missing[@]+"${missing[@]}"}
