#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bad-link and cluster cases of links_soak_test, each in network
# namespaces of its own that this script makes and removes, however it ends.
#
# The link cases: the broker's namespace (where the development stack and
# the test run, on its loopback) and the devices' namespace, joined by two
# vde_switch taps and a wirefilter between them (delay, jitter and loss; the
# test changes them through its management socket) with nftables in the
# broker's namespace for silent partitions. Devices connect to 127.0.0.1 as
# usual (the broker's certificate names it): their namespace sends that
# address across the link, and the broker's takes it in to its loopback.
# Nothing has a route out of its namespace; nothing leaves the machine.
# The cluster case: one namespace with only a loopback, for the cluster of
# kavro-dev-stack start --cluster 2.
#
# Usage: soak.sh BUILD_DIR [CASE...]    (CASE: lossy partition flap cluster;
#                                        all by default)
# SOAK_MINUTES (default 5): how long the lossy link is pushed on and how
# long the link flaps; the partition and cluster cases take about a minute
# each whatever it says, the lossy case's round trips about four more.
# KAVRO_SOAK_PUSH_SECONDS, when set, is the lossy case's pushing alone (for
# a short run of its round trips: "KAVRO_SOAK_PUSH_SECONDS=10 soak.sh BUILD
# lossy").
set -euo pipefail
BUILD=$(cd "${1:?usage: soak.sh BUILD_DIR [CASE...]}" && pwd)
shift
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(lossy partition flap cluster)
TEST=$BUILD/tests/links/links_soak_test
[ -x "$TEST" ] || { echo "soak.sh: $TEST is not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "soak.sh: the namespaces need root" >&2; exit 1; }
PATH=$PATH:/usr/sbin:/sbin
for tool in ip nft vde_switch vde_plug wirefilter dpipe ping; do
  command -v "$tool" >/dev/null || { echo "soak.sh: $tool is missing (./run soak installs it)" >&2; exit 1; }
done
MINUTES=${SOAK_MINUTES:-5}
[[ "$MINUTES" =~ ^[0-9]+$ ]] && [ "$MINUTES" -ge 1 ] || { echo "soak.sh: SOAK_MINUTES is a whole number of minutes" >&2; exit 2; }
PUSH_SECONDS=${KAVRO_SOAK_PUSH_SECONDS:-$((MINUTES * 60))}
[[ "$PUSH_SECONDS" =~ ^[0-9]+$ ]] || { echo "soak.sh: KAVRO_SOAK_PUSH_SECONDS is a whole number of seconds" >&2; exit 2; }

# Names of this run's own: another run (or anything else) keeps its own.
TAG=kvs$$
BROKER_NS=$TAG-b
DEVICE_NS=$TAG-d
CLUSTER_NS=$TAG-c
SCRATCH=$(mktemp -d)
LINK_PID=

# Ends what a namespace of ours still runs, then the namespace.
remove_namespace() {
  local ns=$1 pids
  ip netns list | grep -qw "$ns" || return 0
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  # shellcheck disable=SC2086
  [ -n "$pids" ] && kill -TERM $pids 2>/dev/null
  for _ in $(seq 50); do
    [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
    sleep 0.1
  done
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  # shellcheck disable=SC2086
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  ip netns delete "$ns" 2>/dev/null || true
}

cleanup() {
  # The wire (dpipe makes a process group of its own for itself, its two
  # plugs and the wirefilter), then the switches by their pid files.
  if [ -n "$LINK_PID" ]; then
    kill -TERM -- "-$LINK_PID" 2>/dev/null || true
    wait "$LINK_PID" 2>/dev/null || true
  fi
  local f
  for f in "$SCRATCH"/*.pid; do
    [ -f "$f" ] && kill -TERM "$(cat "$f")" 2>/dev/null
  done
  remove_namespace "$DEVICE_NS"
  remove_namespace "$BROKER_NS"
  remove_namespace "$CLUSTER_NS"
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

new_namespace() {
  ip netns add "$1"
  ip -n "$1" link set lo up
}

# wait_for SECONDS COMMAND...
wait_for() {
  local tries=$(($1 * 10))
  shift
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The two namespaces and the wire between them; its wirefilter starts clean.
make_link() {
  new_namespace "$BROKER_NS"
  new_namespace "$DEVICE_NS"
  ip netns exec "$BROKER_NS" vde_switch -s "$SCRATCH/broker.switch" -t tap-broker -d -p "$SCRATCH/broker-switch.pid"
  ip netns exec "$DEVICE_NS" vde_switch -s "$SCRATCH/device.switch" -t tap-device -d -p "$SCRATCH/device-switch.pid"
  dpipe vde_plug "$SCRATCH/broker.switch" = wirefilter -M "$SCRATCH/wire.control" = \
    vde_plug "$SCRATCH/device.switch" >"$SCRATCH/wire.log" 2>&1 &
  LINK_PID=$!
  wait_for 10 test -S "$SCRATCH/wire.control" || { echo "soak.sh: the wirefilter did not start" >&2; exit 1; }
  ip -n "$BROKER_NS" addr add 10.77.0.1/24 dev tap-broker
  ip -n "$BROKER_NS" link set tap-broker up
  ip -n "$DEVICE_NS" addr add 10.77.0.2/24 dev tap-device
  ip -n "$DEVICE_NS" link set tap-device up
  # Loopback addresses may cross the link only through the translation below.
  ip netns exec "$BROKER_NS" sysctl -qw net.ipv4.conf.all.route_localnet=1
  ip netns exec "$DEVICE_NS" sysctl -qw net.ipv4.conf.all.route_localnet=1
  ip netns exec "$BROKER_NS" nft -f - <<'EOF'
table ip kavro_link {
  chain in { type nat hook prerouting priority dstnat; iifname "tap-broker" meta l4proto tcp dnat to 127.0.0.1; }
}
EOF
  ip netns exec "$DEVICE_NS" nft -f - <<'EOF'
table ip kavro_link {
  chain out { type nat hook output priority -100; ip daddr 127.0.0.1 meta l4proto tcp dnat to 10.77.0.1; }
  chain post { type nat hook postrouting priority srcnat; oifname "tap-device" masquerade; }
}
EOF
  wait_for 10 ip netns exec "$DEVICE_NS" ping -c 1 -W 1 -q 10.77.0.1 >/dev/null ||
    { echo "soak.sh: the link does not carry" >&2; exit 1; }
}

status=0
link_filters=()
cluster=0
for c in "${CASES[@]}"; do
  case "$c" in
    lossy) link_filters+=("LinkTest.LossyLink*") ;;
    partition) link_filters+=("LinkTest.SilentPartition*") ;;
    flap) link_filters+=("LinkTest.FlappingLink*") ;;
    cluster) cluster=1 ;;
    *) echo "soak.sh: unknown case $c (lossy partition flap cluster)" >&2; exit 2 ;;
  esac
done

if [ ${#link_filters[@]} -gt 0 ]; then
  make_link
  filter=$(IFS=:; echo "${link_filters[*]}")
  ip netns exec "$BROKER_NS" env KAVRO_LINK_DEVICE_NS="/run/netns/$DEVICE_NS" KAVRO_LINK_DEVICE_NAME="$DEVICE_NS" \
    KAVRO_LINK_PEER=10.77.0.1 KAVRO_LINK_IFACE=tap-broker KAVRO_LINK_CONTROL="$SCRATCH/wire.control" \
    KAVRO_SOAK_PUSH_SECONDS="$PUSH_SECONDS" KAVRO_SOAK_FLAP_SECONDS=$((MINUTES * 60)) TMPDIR="$SCRATCH" \
    "$TEST" --gtest_filter="$filter" || status=1
fi
if [ "$cluster" = 1 ]; then
  new_namespace "$CLUSTER_NS"
  # A node's released message overtaken by a later one is still delivered
  # (the nodes' own repeat check, corrected in aedes-broker.cjs).
  ip netns exec "$CLUSTER_NS" env TMPDIR="$SCRATCH" node "$(dirname "$0")/release_order_check.cjs" || status=1
  ip netns exec "$CLUSTER_NS" env KAVRO_SOAK_CLUSTER=1 TMPDIR="$SCRATCH" \
    "$TEST" --gtest_filter='ClusterTest.*' || status=1
fi
exit $status
