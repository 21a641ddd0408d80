#!/usr/bin/env bash
# Starts a server, sends it a few messages with the client, shows what the
# server printed, and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp)
trap 'kill "$server" 2>/dev/null || true; rm -f "$out"' EXIT

./server >"$out" &
server=$!
for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done
pid=$(head -n 1 "$out")
echo "server started, pid $pid"

send() {
	printf '  ./client %s "%s"\n' "$pid" "$1"
	./client "$pid" "$1" >/dev/null
}
send "Hi"
send "Hello from the client, one signal per bit."
send ""
send "$(printf 'multi\nline')"
send "The last one: $(date +%T)"

sleep 0.2
echo "the server printed:"
sed 's/^/  | /' "$out"
