#!/usr/bin/env bash
# Start-up cost of quorvel-cli: one `quorvel-cli status` run, start to exit,
# against a running fixed-answer server, next to socat doing the same one
# request and /bin/true (the floor: starting a process at all). All three run
# in one hyperfine session without a shell, so they share the machine's mood.
#
# Goals: quorvel-cli takes at most half of socat's time and at most 1.3 times
# the floor.
#
# usage: bench/cli_startup.sh [BUILD_DIR]    (RUNS=N to change the run count)
set -euo pipefail

build_dir=${1:-build}
cli=$(realpath "$build_dir/quorvel-cli")
runs=${RUNS:-1000}
for tool in hyperfine socat python3; do
  command -v "$tool" >/dev/null || { echo "cli_startup: $tool is missing" >&2; exit 1; }
done
[ -x "$cli" ] || { echo "cli_startup: no $cli; build the quorvel-cli target first" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvel-cli-bench-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

socket="$work/quorveld.sock"
printf '{"cmd":"status"}\n' >"$work/request"

# A one-thread server that answers every request line with the status answer
# of an idle daemon, then waits for the client to finish, as the daemon does.
python3 - "$socket" <<'EOF' &
import socket, sys
answer = b'{"ok":true,"status":{"connected":false,"mode":null,"node_id":null,"tunnel_ip":null}}\n'
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
listener.listen(64)
while True:
    connection, _ = listener.accept()
    with connection:
        received = b''
        while b'\n' not in received:
            chunk = connection.recv(4096)
            if not chunk:
                break
            received += chunk
        if b'\n' in received:
            connection.sendall(answer)
            while connection.recv(4096):
                pass
EOF
server_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "cli_startup: the test server did not start" >&2; exit 1; }

# Both clients must get the same answer before their times mean anything.
expected='{"ok":true,"status":{"connected":false,"mode":null,"node_id":null,"tunnel_ip":null}}'
[ "$(QUORVEL_SOCKET=$socket "$cli" status)" = "$expected" ] || { echo "cli_startup: quorvel-cli got no answer" >&2; exit 1; }
[ "$(socat "OPEN:$work/request!!STDOUT" "UNIX-CONNECT:$socket")" = "$expected" ] ||
  { echo "cli_startup: socat got no answer" >&2; exit 1; }

# socat reads the request from a file and writes the answer to standard
# output: the same one request, with no shell in between.
QUORVEL_SOCKET=$socket hyperfine -N --warmup 50 --runs "$runs" --export-json "$work/times.json" \
  --command-name "quorvel-cli status" "$cli status" \
  --command-name "socat" "socat OPEN:$work/request!!STDOUT UNIX-CONNECT:$socket" \
  --command-name "/bin/true" "/bin/true" \
  >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; exit 1; }

python3 - "$work/times.json" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
median = {name: r["median"] * 1000 for name, r in results.items()}
for name, value in median.items():
    print(f"{name:20} median {value:7.3f} ms  ({len(results[name]['times'])} runs)")
cli, socat, floor = median["quorvel-cli status"], median["socat"], median["/bin/true"]
print(f"quorvel-cli / socat     {cli / socat:5.2f}  (goal <= 0.50: {'met' if cli / socat <= 0.5 else 'MISSED'})")
print(f"quorvel-cli / /bin/true {cli / floor:5.2f}  (goal <= 1.30: {'met' if cli / floor <= 1.3 else 'MISSED'})")
EOF
