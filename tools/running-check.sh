#!/usr/bin/env bash
# Builds must not fight a running program: a server runs from a scratch
# copy of the build's, then make's step that puts the programs in place
# replaces it, and an installation replaces the installed one while it
# runs. Each time the new file must be in place (a new file, the build's
# bytes) and the running server must go on: a client's message still
# reaches it. Only the servers started here are signalled.
# running-check.sh SOURCE BUILD
set -euo pipefail
source=$1
build=$2
scratch=$(mktemp -d)
servers=()
trap 'for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT

# start PROGRAM: runs a server from PROGRAM, its output in $scratch/out.N;
# sets pid and out.
start() {
	out=$scratch/out.${#servers[@]}
	"$1" >"$out" &
	pid=$!
	servers+=("$pid")
	for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
	[ "$(head -n 1 "$out")" = "$pid" ] || { echo "running: $1 did not start" >&2; exit 1; }
}
# goes_on FILE WANT: the server of pid and out still takes a message, and
# FILE holds WANT's bytes in a file of its own, not the running one's.
goes_on() {
	cmp -s "$1" "$2" || { echo "running: $1 is not the new file" >&2; exit 1; }
	[ "$(stat -c %i "$1")" != "$(stat -L -c %i "/proc/$pid/exe" 2>/dev/null)" ] ||
		{ echo "running: $1 is still the running server's own file" >&2; exit 1; }
	"$build/client" "$pid" "still here" >/dev/null ||
		{ echo "running: the running server did not take a message" >&2; exit 1; }
	grep -q -x "still here" "$out" || { echo "running: the running server did not print it" >&2; exit 1; }
}

mkdir "$scratch/here"
cp "$build/server" "$build/client" "$scratch/here/"
start "$scratch/here/server"
# Written over in place, a running program's file cannot be: the fixture
# holds what a plain copy would fail on.
if cp "$build/client" "$scratch/here/server" 2>/dev/null; then
	echo "running: a running server's file could be written over: this check shows nothing" >&2
	exit 1
fi
make -s -C "$source" place PLACE_FROM="$build" PLACE_TO="$scratch/here"
goes_on "$scratch/here/server" "$build/server"

DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >/dev/null
installed=$scratch/root/usr/bin/xel-server
start "$installed"
# An older file, which the next installation replaces.
touch -d '1 hour ago' "$installed"
DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >/dev/null
goes_on "$installed" "$build/server"
echo "running: make's step and an installation replaced a running server, which went on"
