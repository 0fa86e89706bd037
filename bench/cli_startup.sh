#!/usr/bin/env bash
# Start-up cost of quorvel-cli: one `quorvel-cli status` run, start to exit,
# against a running fixed-answer server, next to socat doing the same one
# request and /bin/true (the floor: starting a process at all). All three run
# in the same hyperfine sessions without a shell.
#
# Goals: quorvel-cli takes at most half of socat's time and at most 1.3 times
# the floor.
#
# usage: bench/cli_startup.sh [BUILD_DIR]    (RUNS=N runs per round, ROUNDS=N rounds)
set -euo pipefail

build_dir=${1:-build}
cli=$(realpath "$build_dir/quorvel-cli")
runs=${RUNS:-500}
rounds=${ROUNDS:-5}
for tool in hyperfine socat python3 cc; do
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

# A one-thread blocking server that answers every request line with the
# status answer of an idle daemon, then waits for the client to finish, as the
# daemon does. It is C so that its own latency stays small next to the
# clients' start-up.
cat >"$work/server.c" <<'EOF'
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
static const char answer[] =
    "{\"ok\":true,\"status\":{\"connected\":false,\"mode\":null,\"node_id\":null,\"tunnel_ip\":null}}\n";
int main(int argc, char** argv) {
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (argc != 2 || strlen(argv[1]) >= sizeof address.sun_path) return 2;
    strcpy(address.sun_path, argv[1]);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) < 0 || listen(listener, 64) < 0) return 1;
    for (;;) {
        int connection = accept(listener, 0, 0);
        if (connection < 0) continue;
        char chunk[4096];
        ssize_t count;
        while ((count = read(connection, chunk, sizeof chunk)) > 0 && !memchr(chunk, '\n', (size_t)count)) {}
        if (count > 0 && write(connection, answer, sizeof answer - 1) > 0) {
            while (read(connection, chunk, sizeof chunk) > 0) {}
        }
        close(connection);
    }
}
EOF
cc -O2 -o "$work/server" "$work/server.c"
"$work/server" "$socket" &
server_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "cli_startup: the test server did not start" >&2; exit 1; }

# Both clients must get the same answer before their times mean anything.
expected='{"ok":true,"status":{"connected":false,"mode":null,"node_id":null,"tunnel_ip":null}}'
[ "$(QUORVEL_SOCKET=$socket "$cli" status)" = "$expected" ] || { echo "cli_startup: quorvel-cli got no answer" >&2; exit 1; }
[ "$(socat "OPEN:$work/request!!STDOUT" "UNIX-CONNECT:$socket")" = "$expected" ] ||
  { echo "cli_startup: socat got no answer" >&2; exit 1; }

# socat reads the request from a file and writes the answer to standard
# output: the same one request, with no shell in between. hyperfine runs its
# commands one after another, so the session is repeated in rounds: a busy
# spell of the shared machine then shows as one odd round, not as a skew.
for round in $(seq "$rounds"); do
  QUORVEL_SOCKET=$socket hyperfine -N --warmup 30 --runs "$runs" --export-json "$work/round-$round.json" \
    --command-name "quorvel-cli status" "$cli status" \
    --command-name "socat" "socat OPEN:$work/request!!STDOUT UNIX-CONNECT:$socket" \
    --command-name "/bin/true" "/bin/true" \
    >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; exit 1; }
done

python3 - "$work"/round-*.json <<'EOF'
import json, statistics, sys
ratios_socat, ratios_floor = [], []
for path in sorted(sys.argv[1:]):
    median = {r["command"]: r["median"] * 1000 for r in json.load(open(path))["results"]}
    cli, socat, floor = median["quorvel-cli status"], median["socat"], median["/bin/true"]
    ratios_socat.append(cli / socat)
    ratios_floor.append(cli / floor)
    print(f"medians: quorvel-cli {cli:.3f} ms, socat {socat:.3f} ms, /bin/true {floor:.3f} ms;"
          f" ratios {cli / socat:.2f} of socat, {cli / floor:.2f} of the floor")
to_socat, to_floor = statistics.median(ratios_socat), statistics.median(ratios_floor)
print(f"quorvel-cli / socat     {to_socat:5.2f}  (goal <= 0.50: {'met' if to_socat <= 0.5 else 'MISSED'})")
print(f"quorvel-cli / /bin/true {to_floor:5.2f}  (goal <= 1.30: {'met' if to_floor <= 1.3 else 'MISSED'})")
EOF
