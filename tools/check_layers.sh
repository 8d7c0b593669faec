#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: check_layers.sh [SRC_DIR]
# Fails on an include of src/ that climbs a layer (or names no layer), and on
# a call of OpenSSL, json-c or libmosquitto outside the modules that own it.
# The rules are those of src/README.md.
set -u
src=${1:-"$(dirname "$0")/../src"}
cd "$src" || exit 2

# The layers each folder may include (itself and those below it).
declare -A allowed=(
  [core]="core"
  [storage]="storage core"
  [credentials]="credentials storage core"
  [transport]="transport storage core"
  [protocol]="protocol transport storage core"
  [flows]="flows protocol transport credentials storage core"
  [api]="api flows protocol transport credentials storage core"
)

status=0
fail() {
  echo "$1"
  status=1
}

# Who may call a library: file paths (relative to src/) as extended regexes.
owner_openssl='^(credentials/|core/owners\.(h|cpp)$|transport/attempt_failure\.cpp$|transport/tls_buffer\.cpp$)'
owner_jsonc='^(protocol/|core/owners\.(h|cpp)$)'
owner_mosquitto='^(transport/|protocol/topic_levels\.cpp$)'

while IFS= read -r file; do
  layer=${file%%/*}
  if [ -z "${allowed[$layer]+set}" ]; then
    fail "$file: not in a layer folder (${!allowed[*]})"
    continue
  fi
  # Includes of the library's own headers: "layer/name.h", or the public header.
  while IFS=: read -r line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
    [ "$target" = "kavro_client.h" ] && continue
    to=${target%%/*}
    if [ "$to" = "$target" ]; then
      fail "$file:$line: include \"$target\" names no layer"
    elif ! grep -qw -- "$to" <<<"${allowed[$layer]}"; then
      fail "$file:$line: include \"$target\" climbs from $layer to $to"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")

  # Calls (and includes) of the three C libraries outside their owners.
  if ! [[ $file =~ $owner_openssl ]]; then
    grep -nE '#[[:space:]]*include[[:space:]]*<openssl/|\b(BIO|X509|EVP|PEM|OPENSSL|ERR|BN|RSA|ASN1|sk_X509)_[A-Za-z0-9_]*[[:space:]]*\(' "$file" |
      while IFS= read -r hit; do echo "$file:${hit%%:*}: OpenSSL outside src/credentials, core/owners, transport/attempt_failure and transport/tls_buffer"; done | grep . && status=1
  fi
  if ! [[ $file =~ $owner_jsonc ]]; then
    grep -nE '#[[:space:]]*include[[:space:]]*<json-c/|\bjson_(object|tokener|c)_[A-Za-z0-9_]*[[:space:]]*\(' "$file" |
      while IFS= read -r hit; do echo "$file:${hit%%:*}: json-c outside src/protocol and core/owners"; done | grep . && status=1
  fi
  if ! [[ $file =~ $owner_mosquitto ]]; then
    grep -nE '\bmosquitto_[a-z0-9_]+[[:space:]]*\(' "$file" |
      while IFS= read -r hit; do echo "$file:${hit%%:*}: libmosquitto call outside src/transport"; done | grep . && status=1
  fi
done < <(find . -type f \( -name '*.cpp' -o -name '*.h' \) | sed 's|^\./||' | sort)

[ $status -eq 0 ] && echo "layers: every include runs downwards, every library call is in its owner"
exit $status
