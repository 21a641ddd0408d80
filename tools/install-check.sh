#!/usr/bin/env bash
# Installs a build folder into a scratch DESTDIR and checks what landed.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /opt/xel >/dev/null
for f in bin/server bin/client share/man/man1/server.1 share/man/man1/client.1; do
	[ -f "$stage/opt/xel/$f" ] || { echo "install: $f is missing" >&2; exit 1; }
done
for f in bin/server bin/client; do
	[ -x "$stage/opt/xel/$f" ] || { echo "install: $f is not executable" >&2; exit 1; }
done
status=0
out=$("$stage/opt/xel/bin/client") || status=$?
[ "$out" = "usage: ./client [server pid] [message]" ] && [ "$status" = 64 ] ||
	{ echo "install: the installed client does not run: $out ($status)" >&2; exit 1; }
extra=$(find "$stage" -type f | grep -v -E '/opt/xel/(bin/(server|client)|share/man/man1/(server|client)\.1)$' || true)
[ -z "$extra" ] || { echo "install: unexpected files: $extra" >&2; exit 1; }
echo "install: programs and manual pages where asked"
