#!/usr/bin/env bash
# Installs a build folder into a scratch DESTDIR the way make install does,
# checks what landed, then uninstalls it the way make uninstall does and
# checks that the scratch tree is as it was: a folder that was there before
# stays, with what else it holds.
set -euo pipefail
build=$1
tools=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=/opt/xel
mkdir -p "$stage$prefix/share/man/man1"
echo '.TH OTHER 1' >"$stage$prefix/share/man/man1/other.1"
before=$(cd "$stage" && find . | sort)

DESTDIR="$stage" "$tools/install.sh" "$build" "$prefix" >/dev/null
installed=(bin/server bin/client share/man/man1/server.1 share/man/man1/client.1
	share/doc/xel-signals/README.md)
for f in "${installed[@]}"; do
	[ -f "$stage$prefix/$f" ] || { echo "install: $f is missing" >&2; exit 1; }
done
for f in bin/server bin/client; do
	[ -x "$stage$prefix/$f" ] || { echo "install: $f is not executable" >&2; exit 1; }
done
for page in server client; do
	grep -q "^\.TH .* \"xel signals $version\" " "$stage$prefix/share/man/man1/$page.1" ||
		{ echo "install: $page.1 does not carry version $version" >&2; exit 1; }
done
status=0
out=$("$stage$prefix/bin/client") || status=$?
[ "$out" = "usage: ./client [server pid] [message]" ] && [ "$status" = 64 ] ||
	{ echo "install: the installed client does not run: $out ($status)" >&2; exit 1; }
extra=$(find "$stage" -type f | grep -v -E "^$stage$prefix/(bin/(server|client)|share/man/man1/(server|client|other)\.1|share/doc/xel-signals/README\.md)$" || true)
[ -z "$extra" ] || { echo "install: unexpected files: $extra" >&2; exit 1; }

said=$(DESTDIR="$stage" "$tools/uninstall.sh" "$build")
for f in "${installed[@]}"; do
	grep -q -x "uninstall: removed $stage$prefix/$f" <<<"$said" ||
		{ echo "uninstall: does not say it removed $f: $said" >&2; exit 1; }
done
after=$(cd "$stage" && find . | sort)
[ "$before" = "$after" ] || {
	echo "uninstall: the tree is not as it was before the installation:" >&2
	diff <(echo "$before") <(echo "$after") >&2
	exit 1
}
status=0
said=$(DESTDIR="$stage" "$tools/uninstall.sh" "$build" 2>&1) || status=$?
[ "$status" = 1 ] && grep -q 'nothing to remove' <<<"$said" ||
	{ echo "uninstall: a second one did not fail clearly: $said ($status)" >&2; exit 1; }
echo "install: programs, manual pages and README where asked; uninstall removed them all and no folder that was there"
