#!/usr/bin/env bash
# A whole VPN session on one machine, without touching the machine's own
# network. Two network namespaces joined by a veth pair:
#
#   server side: the local control server and a user-space WireGuard peer
#   client side: quorveld, which brings its tunnel up with the AmneziaWG
#                stand-ins in tools/awg
#
# quorvel-cli runs from the host (the control socket is a file). The session
# runs status, login, nodes, connect, a ping through the tunnel, status,
# disconnect, status, and prints each command with its answer. Everything it
# starts is stopped by pid, and every namespace, interface and file it makes
# is removed, also when it is interrupted.
#
#   usage: scripts/demo.sh [BUILD_DIR] [--check]
#
# With --check it is the end-to-end test: every answer is checked, the ping
# must cross the tunnel, and a restarted daemon must report not connected.
set -uo pipefail

root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build="$root/build"
check=0
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    *) build=$(cd "$arg" && pwd) ;;
  esac
done
daemon="$build/quorveld"
cli="$build/quorvel-cli"

id=$$
ns_server=qv-server-$id ns_client=qv-client-$id
veth_server=qv-vs$id veth_client=qv-vc$id
# wireguard-go's control sockets share one folder for every namespace, so
# the two tunnel interfaces need different names.
wg_server=qvs$id iface=qvc$id
server_ip=10.77.0.1 client_ip=10.77.0.2
tunnel_server_ip=10.99.0.1 tunnel_network=10.99.0.0/24
config_dir=/etc/amnezia/amneziawg
work=""
made_dirs=()
daemon_pid="" server_pid="" wg_pid=""

bold=$'\e[1m' dim=$'\e[2m' green=$'\e[32m' red=$'\e[31m' reset=$'\e[0m'
if [ -n "${NO_COLOR:-}" ] || [ ! -t 1 ]; then bold="" dim="" green="" red="" reset=""; fi

note() { printf '%s# %s%s\n' "$dim" "$*" "$reset"; }
die() { printf '%sdemo: %s%s\n' "$red" "$*" "$reset" >&2; exit 1; }

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleanup() {
  trap - EXIT INT TERM
  stop_pid "$daemon_pid"
  stop_pid "$server_pid"
  # Taking the links down ends the user-space tunnels; anything still
  # running inside the namespaces is stopped by its pid.
  for ns in "$ns_client" "$ns_server"; do
    ip netns pids "$ns" >/dev/null 2>&1 || continue
    ip -n "$ns" link del "$iface" 2>/dev/null
    ip -n "$ns" link del "$wg_server" 2>/dev/null
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
    ip netns del "$ns" 2>/dev/null
  done
  stop_pid "$wg_pid"
  rm -f "/var/run/wireguard/$iface.sock" "/var/run/wireguard/$wg_server.sock"
  rm -f "$config_dir/$iface.conf"
  for ((i = ${#made_dirs[@]} - 1; i >= 0; i--)); do rmdir "${made_dirs[i]}" 2>/dev/null; done
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

preflight() {
  [ "$(id -u)" -eq 0 ] || die "run me as root: network namespaces and tunnel interfaces need it"
  [ -x "$daemon" ] && [ -x "$cli" ] || die "build first: $daemon and $cli are missing"
  [ -c /dev/net/tun ] || die "no /dev/net/tun: the user-space tunnel cannot run here"
  local probe=qv-probe-$id
  ip netns add "$probe" 2>/dev/null || die "cannot create network namespaces here"
  ip netns del "$probe"
  for tool in wg wg-quick wireguard-go python3 ping; do
    command -v "$tool" >/dev/null || die "$tool is missing (make demo installs it)"
  done
}

make_network() {
  ip netns add "$ns_server" && ip netns add "$ns_client" || die "cannot create the namespaces"
  ip link add "$veth_server" netns "$ns_server" type veth peer name "$veth_client" netns "$ns_client"
  ip -n "$ns_server" addr add "$server_ip/24" dev "$veth_server"
  ip -n "$ns_client" addr add "$client_ip/24" dev "$veth_client"
  for ns in "$ns_server" "$ns_client"; do ip -n "$ns" link set lo up; done
  ip -n "$ns_server" link set "$veth_server" up
  ip -n "$ns_client" link set "$veth_client" up
}

start_server_side() {
  # The server's WireGuard peer, its key kept in a 0600 file, never on a command line.
  (umask 077 && wg genkey >"$work/server.key")
  server_public_key=$(wg pubkey <"$work/server.key")
  WG_PROCESS_FOREGROUND=1 ip netns exec "$ns_server" wireguard-go "$wg_server" >/dev/null 2>&1 &
  wg_pid=$!
  for _ in $(seq 50); do ip -n "$ns_server" link show "$wg_server" >/dev/null 2>&1 && break; sleep 0.1; done
  ip netns exec "$ns_server" wg set "$wg_server" private-key "$work/server.key" listen-port 51820 ||
    die "cannot configure the server's WireGuard interface"
  ip -n "$ns_server" addr add "$tunnel_server_ip/24" dev "$wg_server"
  ip -n "$ns_server" link set "$wg_server" up

  ip netns exec "$ns_server" python3 "$root/tools/control-server/control_server.py" \
    --host "$server_ip" --port 8080 --user demo:demo-password \
    --node demo-1:local:"$server_ip" \
    --server-public-key "$server_public_key" --endpoint "$server_ip:51820" \
    --allowed-ips "$tunnel_network" --tunnel-network "$tunnel_network" \
    --wg-interface "$wg_server" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do grep -q '^listening on' "$work/server.out" 2>/dev/null && return; sleep 0.1; done
  cat "$work/server.err" >&2
  die "the control server did not start"
}

start_daemon() {
  # The daemon writes its tunnel configuration under /etc; remember which
  # folders it will make so that they can be removed again.
  local dir=$config_dir
  local missing=()
  while [ ! -e "$dir" ] && [ "$dir" != "/" ]; do missing=("$dir" "${missing[@]}"); dir=$(dirname "$dir"); done
  [ ${#made_dirs[@]} -eq 0 ] && made_dirs=("${missing[@]}")

  ip netns exec "$ns_client" env \
    CONTROL_URL="http://$server_ip:8080" STATE_DIR="$work/state" \
    SOCKET_PATH="$work/quorveld.sock" IFACE="$iface" NO_COLOR=1 \
    PATH="$root/tools/awg:$PATH" \
    "$daemon" >>"$work/quorveld.log" 2>&1 &
  daemon_pid=$!
  # A socket file may be left by an earlier daemon: wait for an answer.
  for _ in $(seq 100); do
    QUORVEL_SOCKET="$work/quorveld.sock" "$cli" status >/dev/null 2>&1 && return
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/quorveld.log" >&2
  die "quorveld did not start"
}

restart_daemon() {
  stop_pid "$daemon_pid"
  daemon_pid=""
  start_daemon
}

# Runs quorvel-cli, prints the command and its answer, and with --check
# requires the answer to contain every given text.
answer=""
cli_run() {
  local -a args=()
  local -a wants=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  wants=("$@")
  printf '%s$ quorvel-cli %s%s\n' "$bold" "${args[*]}" "$reset"
  answer=$(QUORVEL_SOCKET="$work/quorveld.sock" "$cli" "${args[@]}" 2>&1)
  printf '%s\n' "$answer"
  for want in "${wants[@]}"; do
    if [[ "$answer" != *"$want"* ]]; then
      [ $check -eq 1 ] && die "expected $want in the answer to '${args[*]}'"
      printf '%s(expected %s)%s\n' "$red" "$want" "$reset"
    fi
  done
}

ping_through_tunnel() {
  printf '%s$ ip netns exec %s ping -c 3 %s%s\n' "$bold" "$ns_client" "$tunnel_server_ip" "$reset"
  if ip netns exec "$ns_client" ping -c 3 -W 2 "$tunnel_server_ip"; then
    # The answers must have come back over the tunnel interface, not the veth.
    local route
    route=$(ip -n "$ns_client" -o route get "$tunnel_server_ip" | head -1 | tr -s " ")
    note "route: $route"
    [[ "$route" == *"dev $iface"* ]] || die "the ping did not go through $iface"
    printf '%sthe ping crossed the tunnel%s\n' "$green" "$reset"
  else
    die "no answer through the tunnel"
  fi
}

preflight
work=$(mktemp -d /tmp/quorvel-demo-XXXXXX)
note "namespaces $ns_server (control server, WireGuard peer $wg_server) and $ns_client (quorveld, tunnel $iface)"
make_network
start_server_side
note "control server: $(head -1 "$work/server.out")"
start_daemon
note "quorveld: $(head -1 "$work/quorveld.log")"
echo

cli_run status -- '"ok":true' '"connected":false'
cli_run login demo demo-password -- '{"ok":true}'
cli_run nodes -- '"id":"demo-1"' '"region":"local"'
cli_run connect demo-1 gaming -- '"connected":true' '"node_id":"demo-1"' '"tunnel_ip":"10.99.0.'
ping_through_tunnel
cli_run status -- '"connected":true'
cli_run disconnect -- '"connected":false'
ip -n "$ns_client" link show "$iface" >/dev/null 2>&1 && die "$iface is still there after disconnect"
cli_run status -- '"connected":false'

if [ $check -eq 1 ]; then
  # A daemon killed while the tunnel is up starts again as not connected.
  cli_run connect demo-1 gaming -- '"connected":true'
  note "restarting quorveld while the tunnel is up"
  restart_daemon
  cli_run status -- '"connected":false' '"node_id":null'
  cli_run disconnect -- '"connected":false'
  ip -n "$ns_client" link show "$iface" >/dev/null 2>&1 && die "$iface is still there after disconnect"
  [ -f "$config_dir/$iface.conf" ] || die "the tunnel configuration was not written"
  [ "$(stat -c %a "$config_dir/$iface.conf")" = 600 ] || die "the tunnel configuration is not mode 0600"
fi
echo
printf '%sthe session is over; cleaning up%s\n' "$green" "$reset"
