#!/usr/bin/env bash
# A local stand-in for the agent's side: a test PKI, a mosquitto broker with
# the provisioning, main and simulator listeners on free loopback ports, and
# the agent simulator. Everything lives in one folder and stops with it.
#
# Usage: stack.sh VERB DIR [ARGS]
#   start DIR SIM_BINARY [OWNER_PID]
#       make the PKI in DIR/pki, pick three free ports, write DIR/mosquitto.conf
#       and DIR/acl, start mosquitto and the simulator, wait until both serve,
#       and write DIR/stack.env (KEY=VALUE lines). A watchdog stops both when
#       OWNER_PID (default: the caller of this script) ends without "stop".
#   stop DIR                 stop the simulator, the broker and the watchdog;
#                            fails when the simulator did not exit with 0
#   kill-broker DIR [SIGNAL] stop the broker with SIGNAL (KILL or TERM; KILL)
#   start-broker DIR         start the broker again on the same ports and wait
#                            until the simulator has subscribed again
#   restart-broker DIR [SIGNAL]  kill-broker, then start-broker
#   control DIR COMMAND [ARGS]   run "kavro-agent-sim control" with the
#                            simulator's credentials (see its --help)
#   env DIR                  print DIR/stack.env
set -uo pipefail

die() {
  echo "stack.sh: $*" >&2
  exit 1
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s.
wait_for() {
  local tries=$(($1 * 10))
  shift
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Whether a TCP socket (of any state) already uses local port $1.
port_in_use() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" 'FNR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Whether 127.0.0.1:$1 is listening.
port_listening() {
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  awk -v p="$hex" 'FNR > 1 && $2 == p && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp 2>/dev/null
}

pick_ports() {
  local picked=() port
  while ((${#picked[@]} < 3)); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    port_in_use "$port" && continue
    [[ " ${picked[*]-} " == *" $port "* ]] && continue
    picked+=("$port")
  done
  echo "${picked[@]}"
}

load_env() {
  [ -f "$DIR/stack.env" ] || die "no stack in $DIR (stack.env missing)"
  local key value
  while IFS='=' read -r key value; do
    [ -n "$key" ] && printf -v "$key" '%s' "$value"
  done <"$DIR/stack.env"
}

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

pid_of() { cat "$DIR/$1.pid" 2>/dev/null || true; }

# launch NAME LOG COMMAND...: runs COMMAND with its output in LOG, records its
# pid in DIR/NAME.pid and, once it ends, its exit status in DIR/NAME.exit.
launch() {
  local name=$1 log=$2
  shift 2
  rm -f "$DIR/$name.pid" "$DIR/$name.exit"
  (
    "$@" >>"$log" 2>&1 </dev/null &
    child=$!
    echo "$child" >"$DIR/$name.pid.tmp" && mv "$DIR/$name.pid.tmp" "$DIR/$name.pid"
    wait "$child"
    echo $? >"$DIR/$name.exit"
  ) >/dev/null 2>&1 </dev/null &
  wait_for 10 test -s "$DIR/$name.pid" || die "$name did not start"
}

# halt NAME SIGNAL: signals the process and waits until it has ended.
halt() {
  local name=$1 signal=$2 pid
  pid=$(pid_of "$name")
  alive "$pid" || return 0
  kill "-$signal" "$pid" 2>/dev/null
  if ! wait_for 10 test -e "$DIR/$name.exit"; then
    kill -KILL "$pid" 2>/dev/null
    wait_for 5 test -e "$DIR/$name.exit"
  fi
}

make_pki() {
  local pki=$DIR/pki
  mkdir -p "$pki" && chmod 700 "$pki" || return 1
  cat >"$pki/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[v3_server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[v3_client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  local cnf=$pki/openssl.cnf
  key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null && chmod 600 "$1"; }
  serial() { echo "0x$(openssl rand -hex 8)"; }
  # issue NAME CN EXTENSIONS: a key and certificate signed by the authority.
  issue() {
    key "$pki/$1.key" &&
      openssl req -config "$cnf" -new -key "$pki/$1.key" -subj "/O=Kavro Test/CN=$2" -out "$pki/$1.csr" &&
      openssl x509 -req -in "$pki/$1.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -set_serial "$(serial)" \
        -days 825 -sha256 -extfile "$cnf" -extensions "$3" -out "$pki/$1.crt" 2>/dev/null &&
      rm -f "$pki/$1.csr"
  }
  # The authority, the same authority renewed (same key and subject, later
  # expiry: what a device may be offered), and an unrelated one.
  key "$pki/ca.key" &&
    openssl req -config "$cnf" -x509 -new -key "$pki/ca.key" -sha256 -days 3650 -set_serial "$(serial)" \
      -subj "/O=Kavro Test/CN=Kavro Test Authority" -extensions v3_ca -out "$pki/ca.crt" &&
    openssl req -config "$cnf" -x509 -new -key "$pki/ca.key" -sha256 -days 7300 -set_serial "$(serial)" \
      -subj "/O=Kavro Test/CN=Kavro Test Authority" -extensions v3_ca -out "$pki/ca-renewed.crt" &&
    key "$pki/other-ca.key" &&
    openssl req -config "$cnf" -x509 -new -key "$pki/other-ca.key" -sha256 -days 3650 -set_serial "$(serial)" \
      -subj "/O=Kavro Test/CN=Unrelated Test Authority" -extensions v3_ca -out "$pki/other-ca.crt" &&
    issue broker localhost v3_server &&
    issue sim kavro-agent-sim v3_client
}

write_broker_config() {
  local user
  user=$(id -un)
  : >"$DIR/passwd"
  chmod 600 "$DIR/passwd"
  # Before any "user" line: anonymous clients, which can only be on the
  # provisioning listener. Patterns: every device in its own tree, by the
  # common name of its certificate.
  cat >"$DIR/acl" <<EOF
topic write /createConnector
topic read /certBack/#

pattern readwrite /v1.0/%u/#

user $SIM_CN
topic readwrite #
EOF
  local tls="cafile $DIR/pki/ca.crt
certfile $DIR/pki/broker.crt
keyfile $DIR/pki/broker.key"
  cat >"$DIR/mosquitto.conf" <<EOF
# Written by stack.sh for one test run.
per_listener_settings false
allow_anonymous true
# An empty password file refuses every user name that a client would bring
# along on the provisioning listener; the other listeners take the name from
# the client certificate.
password_file $DIR/passwd
acl_file $DIR/acl
persistence false
user $user
log_dest file $DIR/mosquitto.log
log_type all
log_timestamp_format %H:%M:%S
connection_messages true

# provisioning: TLS, no client certificate
listener $PROVISION_PORT 127.0.0.1
$tls
require_certificate false

# main: TLS, client certificate required, its common name as user name
listener $MAIN_PORT 127.0.0.1
$tls
require_certificate true
use_identity_as_username true

# the simulator's own
listener $SIM_PORT 127.0.0.1
$tls
require_certificate true
use_identity_as_username true
EOF
}

# Starts mosquitto on the configured ports and waits until all three listen.
start_broker() {
  launch mosquitto "$DIR/mosquitto.out" mosquitto -c "$DIR/mosquitto.conf"
  local port
  for port in "$PROVISION_PORT" "$MAIN_PORT" "$SIM_PORT"; do
    if ! wait_for 10 port_listening "$port"; then
      halt mosquitto KILL
      return 1
    fi
  done
  alive "$(pid_of mosquitto)"
}

sim_sessions() { sed -n 's/.*"sessions": *\([0-9]*\).*/\1/p' "$DIR/sim-state.json" 2>/dev/null | head -n 1; }
sim_connected() { grep -Eq '"connected": *true' "$DIR/sim-state.json" 2>/dev/null; }
sim_session_after() {
  local now
  now=$(sim_sessions)
  [ -n "$now" ] && [ "$now" -gt "$1" ] && sim_connected
}

start_watchdog() {
  local owner=$1
  (
    trap '' HUP INT
    while :; do
      [ -e "$DIR/stopping" ] && exit 0
      if ! alive "$owner" || [ ! -d "$DIR" ]; then
        break
      fi
      # Remembered while the folder exists, for an owner that removed it.
      sim=$(pid_of sim)
      broker=$(pid_of mosquitto)
      sleep 1
    done
    for pid in ${sim:-} ${broker:-} $(pid_of sim) $(pid_of mosquitto); do
      kill -TERM "$pid" 2>/dev/null
    done
    sleep 2
    for pid in ${sim:-} ${broker:-} $(pid_of sim) $(pid_of mosquitto); do
      kill -KILL "$pid" 2>/dev/null
    done
  ) >/dev/null 2>&1 </dev/null &
  echo $! >"$DIR/watchdog.pid"
}

stop_all() {
  touch "$DIR/stopping" 2>/dev/null
  local watchdog
  watchdog=$(pid_of watchdog)
  alive "$watchdog" && kill -TERM "$watchdog" 2>/dev/null
  halt sim TERM
  halt mosquitto TERM
}

cmd_start() {
  local sim_binary=${1:-} owner=${2:-$PPID}
  [ -n "$sim_binary" ] || die "usage: stack.sh start DIR SIM_BINARY [OWNER_PID]"
  [ -x "$sim_binary" ] || die "simulator $sim_binary is not executable"
  command -v mosquitto >/dev/null || die "mosquitto is not installed"
  command -v openssl >/dev/null || die "openssl is not installed"
  mkdir -p "$DIR" || die "cannot create $DIR"
  DIR=$(cd "$DIR" && pwd)
  [ -e "$DIR/stack.env" ] && die "a stack was already started in $DIR"
  rm -f "$DIR/stopping"
  SIM_CN=kavro-agent-sim
  make_pki >"$DIR/pki.log" 2>&1 || die "cannot make the PKI: $(tail -n 5 "$DIR/pki.log")"

  # Anything started from here on is stopped again if the start fails.
  trap 'stop_all' EXIT
  start_watchdog "$owner"
  local attempt ports
  for attempt in 1 2 3 4 5; do
    read -r PROVISION_PORT MAIN_PORT SIM_PORT <<<"$(pick_ports)"
    write_broker_config
    start_broker && break
    echo "stack.sh: broker did not start on $PROVISION_PORT $MAIN_PORT $SIM_PORT (attempt $attempt)" >&2
    PROVISION_PORT=
  done
  [ -n "$PROVISION_PORT" ] || die "mosquitto did not start: $(tail -n 5 "$DIR/mosquitto.log" "$DIR/mosquitto.out" 2>/dev/null)"

  launch sim "$DIR/sim.log" "$sim_binary" run --host 127.0.0.1 --port "$SIM_PORT" \
    --cafile "$DIR/pki/ca.crt" --cert "$DIR/pki/sim.crt" --key "$DIR/pki/sim.key" \
    --ca-cert "$DIR/pki/ca.crt" --ca-key "$DIR/pki/ca.key" --state "$DIR/sim-state.json"
  wait_for 20 sim_session_after 0 || die "the simulator did not connect: $(tail -n 5 "$DIR/sim.log")"

  cat >"$DIR/stack.env.tmp" <<EOF
KAVRO_STACK_DIR=$DIR
KAVRO_HOST=127.0.0.1
KAVRO_PROVISION_PORT=$PROVISION_PORT
KAVRO_MAIN_PORT=$MAIN_PORT
KAVRO_SIM_PORT=$SIM_PORT
KAVRO_CA_FILE=$DIR/pki/ca.crt
KAVRO_CA_KEY=$DIR/pki/ca.key
KAVRO_CA_RENEWED=$DIR/pki/ca-renewed.crt
KAVRO_OTHER_CA=$DIR/pki/other-ca.crt
KAVRO_SIM_CN=$SIM_CN
KAVRO_SIM_CERT=$DIR/pki/sim.crt
KAVRO_SIM_KEY=$DIR/pki/sim.key
KAVRO_SIM_BINARY=$sim_binary
KAVRO_SIM_STATE=$DIR/sim-state.json
KAVRO_SIM_LOG=$DIR/sim.log
KAVRO_BROKER_LOG=$DIR/mosquitto.log
KAVRO_BROKER_CONF=$DIR/mosquitto.conf
EOF
  mv "$DIR/stack.env.tmp" "$DIR/stack.env"
  trap - EXIT
}

cmd_stop() {
  [ -d "$DIR" ] || return 0
  stop_all
  local status
  status=$(cat "$DIR/sim.exit" 2>/dev/null || echo "?")
  if [ -e "$DIR/sim.pid" ] && [ "$status" != 0 ]; then
    echo "stack.sh: the simulator exited with status $status; the end of its log:" >&2
    tail -n 30 "$DIR/sim.log" >&2 2>/dev/null
    return 1
  fi
  return 0
}

cmd_kill_broker() {
  local signal=${1:-KILL}
  case "$signal" in KILL | TERM) ;; *) die "kill-broker takes KILL or TERM" ;; esac
  load_env
  alive "$(pid_of mosquitto)" || die "the broker is not running"
  halt mosquitto "$signal"
  main_closed() { ! port_listening "$KAVRO_MAIN_PORT"; }
  wait_for 10 main_closed || die "port $KAVRO_MAIN_PORT still listens"
}

cmd_start_broker() {
  load_env
  alive "$(pid_of mosquitto)" && die "the broker is already running"
  PROVISION_PORT=$KAVRO_PROVISION_PORT MAIN_PORT=$KAVRO_MAIN_PORT SIM_PORT=$KAVRO_SIM_PORT
  local before attempt
  before=$(sim_sessions)
  for attempt in 1 2 3 4 5; do
    start_broker && break
    sleep 1
  done
  alive "$(pid_of mosquitto)" || die "mosquitto did not start again: $(tail -n 5 "$DIR/mosquitto.log")"
  wait_for 20 sim_session_after "${before:-0}" || die "the simulator did not connect again"
}

cmd_control() {
  load_env
  "$KAVRO_SIM_BINARY" control --host "$KAVRO_HOST" --port "$KAVRO_SIM_PORT" --cafile "$KAVRO_CA_FILE" \
    --cert "$KAVRO_SIM_CERT" --key "$KAVRO_SIM_KEY" "$@"
}

verb=${1:-}
DIR=${2:-}
[ -n "$verb" ] && [ -n "$DIR" ] || die "usage: stack.sh start|stop|kill-broker|start-broker|restart-broker|control|env DIR ..."
shift 2
case "$verb" in
  start) cmd_start "$@" ;;
  stop) cmd_stop ;;
  kill-broker) cmd_kill_broker "$@" ;;
  start-broker) cmd_start_broker ;;
  restart-broker) cmd_kill_broker "$@" && cmd_start_broker ;;
  control) cmd_control "$@" ;;
  env) load_env && cat "$DIR/stack.env" ;;
  *) die "unknown verb $verb" ;;
esac
