# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The development stack's broker cluster, sourced by kavro-dev-stack for
# "start --cluster 2": two aedes nodes (../aedes/aedes-broker.cjs) that keep
# their sessions in one Redis server and pass every message through it, so
# that a device may come back on either node with its session, behind
# HAProxy, which balances the provisioning and main ports over them. Node a
# takes every device while it runs; node b is the backup, and the simulator
# is subscribed on node b, where it stays when node a goes away.
#
# Everything listens on 127.0.0.1 only, and Redis on a Unix socket in the
# stack's folder (mode 700), not on TCP: no other user can reach the store.
# Files in DIR: redis.conf, redis.sock, aedes-a.conf, aedes-b.conf,
# haproxy.cfg and a log beside each; processes redis, aedes-a, aedes-b,
# haproxy (DIR/NAME.pid).

CLUSTER_NODES="a b"
CLUSTER_PROCESSES="haproxy aedes-a aedes-b redis"

cluster_folder() { echo "$(cd "$(dirname "$(readlink -f "$0")")" && pwd)/cluster"; }

# What the cluster needs, checked before anything starts.
cluster_check() {
  command -v node >/dev/null || die "node is not installed (for the aedes nodes)"
  [ -d "$(dirname "$(aedes_program)")/node_modules/aedes" ] ||
    die "aedes is not installed: run $(dirname "$(aedes_program)")/setup.sh"
  [ -d "$(cluster_folder)/node_modules/aedes-persistence-redis" ] ||
    die "the cluster's packages are not installed: run $(cluster_folder)/setup.sh"
  command -v redis-server >/dev/null || die "redis-server is not installed (apt-get install redis-server)"
  command -v haproxy >/dev/null || die "haproxy is not installed (apt-get install haproxy)"
}

redis_serves() { [ -S "$DIR/redis.sock" ] && alive "$(pid_of redis)"; }

# cluster_write_node NAME PROVISION MAIN SIM: the node's configuration, the stack's
# rules of aedes.conf with its own ports and the shared store.
cluster_write_node() {
  local node=$1 PROVISION_PORT=$2 MAIN_PORT=$3 SIM_PORT=$4
  write_aedes_config
  {
    cat "$DIR/aedes.conf"
    echo
    echo "# sessions and messages shared with the other node"
    echo "redis_socket $DIR/redis.sock"
  } >"$DIR/aedes-$node.conf"
  rm -f "$DIR/aedes.conf"
}

cluster_write_haproxy() {
  cat >"$DIR/haproxy.cfg" <<EOF
# Written by kavro-dev-stack for one cluster: node a takes every connection
# while it answers, node b once it does not.
global
  maxconn 8192

defaults
  mode tcp
  timeout connect 2s
  # Longer than any keep-alive a device of the stack uses.
  timeout client 10m
  timeout server 10m
  retries 2
  option redispatch

frontend provisioning
  bind 127.0.0.1:$PROVISION_PORT
  default_backend provisioning_nodes

backend provisioning_nodes
  server a 127.0.0.1:$1 check inter 1s fall 1 rise 2
  server b 127.0.0.1:$3 check inter 1s fall 1 rise 2 backup

frontend main
  bind 127.0.0.1:$MAIN_PORT
  default_backend main_nodes

backend main_nodes
  # A node that stops answering takes its connections with it.
  server a 127.0.0.1:$2 check inter 1s fall 1 rise 2 on-marked-down shutdown-sessions
  server b 127.0.0.1:$4 check inter 1s fall 1 rise 2 backup
EOF
}

# cluster_start_node NAME: starts the node on its ports and waits until they listen.
cluster_start_node() {
  local node=$1 port
  launch "aedes-$node" "$DIR/aedes-$node.log" node "$(aedes_program)" "$DIR/aedes-$node.conf"
  for port in $(cluster_node_ports "$node"); do
    wait_for 10 port_listening "$port" || return 1
  done
  alive "$(pid_of "aedes-$node")"
}

# The ports of a node, from its configuration.
cluster_node_ports() { sed -n 's/^listener \([0-9]*\) .*/\1/p' "$DIR/aedes-$1.conf"; }

# Called by write_broker_config (whose log_types it uses) with the balancer's
# ports in PROVISION_PORT and MAIN_PORT: picks the nodes' ports and writes
# every configuration. SIM_PORT becomes node b's, where the simulator goes.
cluster_write() {
  local a b
  read -r -a a <<<"$(pick_ports 3)"
  read -r -a b <<<"$(pick_ports 3)"
  cat >"$DIR/redis.conf" <<EOF
# Written by kavro-dev-stack: the cluster's store, on a Unix socket only.
port 0
unixsocket $DIR/redis.sock
unixsocketperm 700
dir $DIR
save ""
appendonly no
daemonize no
EOF
  cluster_write_haproxy "${a[0]}" "${a[1]}" "${b[0]}" "${b[1]}"
  cluster_write_node a "${a[@]}"
  cluster_write_node b "${b[@]}"
  SIM_PORT=${b[2]}
}

# Starts Redis, both nodes and the balancer; fails when any does not serve.
cluster_launch() {
  rm -f "$DIR/redis.sock"
  launch redis "$DIR/redis.log" redis-server "$DIR/redis.conf"
  wait_for 10 redis_serves || return 1
  cluster_start_node a || return 1
  cluster_start_node b || return 1
  launch haproxy "$DIR/haproxy.log" haproxy -db -f "$DIR/haproxy.cfg"
  local port
  for port in "$PROVISION_PORT" "$MAIN_PORT"; do
    wait_for 10 port_listening "$port" || return 1
  done
}

cluster_stop() {
  local name
  for name in $CLUSTER_PROCESSES; do
    halt "$name" TERM
  done
  rm -f "$DIR/redis.sock"
}

cluster_pids() {
  local name
  for name in $CLUSTER_PROCESSES; do
    pid_of "$name"
  done
}

cluster_status() {
  local name state
  for name in $CLUSTER_PROCESSES; do
    state=stopped
    alive "$(pid_of "$name")" && state="running (pid $(pid_of "$name"))"
    printf '  %-11s %s\n' "$name:" "$state"
  done
  echo "  balancer:   provisioning port $KAVRO_PROVISION_PORT, main port $KAVRO_MAIN_PORT; the simulator on node b"
}

# kill-node NAME [KILL|TERM], start-node NAME.
cluster_kill_node() {
  local node=${1:-} signal=${2:-KILL} port
  [[ " $CLUSTER_NODES " == *" $node "* ]] || die "kill-node takes a node: a or b"
  case "$signal" in KILL | TERM) ;; *) die "kill-node takes KILL or TERM" ;; esac
  alive "$(pid_of "aedes-$node")" || die "node $node is not running"
  halt "aedes-$node" "$signal"
  for port in $(cluster_node_ports "$node"); do
    wait_for 10 eval "! port_listening $port" || die "port $port of node $node still listens"
  done
}

cluster_start_node_again() {
  local node=${1:-}
  [[ " $CLUSTER_NODES " == *" $node "* ]] || die "start-node takes a node: a or b"
  alive "$(pid_of "aedes-$node")" && die "node $node is already running"
  cluster_start_node "$node" || die "node $node did not start again: $(tail -n 5 "$DIR/aedes-$node.log")"
}
