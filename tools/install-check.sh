#!/usr/bin/env bash
# Installs a build folder into a scratch DESTDIR the way make install does
# (twice, as one who installs again would), checks what landed and that
# every link of the installed documents finds its file; then uninstalls it
# the way make uninstall does and checks that the scratch tree is as it
# was: a folder that was there before stays, empty or with what else it
# holds.
set -euo pipefail
build=$1
tools=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=/opt/xel
root=$stage$prefix
doc=share/doc/xel-signals
mkdir -p "$root/share/man/man1" "$root/bin"
echo '.TH OTHER 1' >"$root/share/man/man1/other.1"
before=$(cd "$stage" && find . | sort)

for _ in 1 2; do
	DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
done
installed=(bin/xel-server bin/xel-client share/man/man1/xel-server.1.gz
	share/man/man1/xel-client.1.gz $doc/README.md $doc/docs/guarantees.md
	$doc/bench/README.md $doc/changelog.gz $doc/copyright)
for f in "${installed[@]}"; do
	[ -f "$root/$f" ] || { echo "install: $f is missing" >&2; exit 1; }
done
for f in bin/xel-server bin/xel-client; do
	[ -x "$root/$f" ] || { echo "install: $f is not executable" >&2; exit 1; }
done
for page in xel-server xel-client; do
	zcat "$root/share/man/man1/$page.1.gz" | grep -q "^\.TH .* \"xel signals $version\" " ||
		{ echo "install: $page.1 does not carry version $version" >&2; exit 1; }
done
status=0
out=$("$root/bin/xel-client") || status=$?
[ "$out" = "usage: ./client [server pid] [message]" ] && [ "$status" = 64 ] ||
	{ echo "install: the installed client does not run: $out ($status)" >&2; exit 1; }
extra=$(cd "$root" && find . -type f | sed 's|^\./||' |
	grep -v -x -F -f <(printf '%s\n' "${installed[@]}" share/man/man1/other.1) |
	grep -v -E "^$doc/bench/figures/[a-z_]+\.svg$" || true)
[ -z "$extra" ] || { echo "install: unexpected files: $extra" >&2; exit 1; }

# broken_links FOLDER: the relative links of the Markdown files there
# whose file is not there, "FILE: LINK" a line.
broken_links() {
	local md link
	while IFS= read -r md; do
		grep -o -E '\]\([^)#]+' "$md" | sed 's/^](//' | grep -v -E '^[a-z]+:' |
			while IFS= read -r link; do
				[ -e "$(dirname "$md")/$link" ] || echo "${md#"$1/"}: $link"
			done
	done < <(find "$1" -name '*.md')
}
broken=$(broken_links "$root/$doc")
[ -z "$broken" ] || { echo "install: links that find nothing: $broken" >&2; exit 1; }
# The same look at a copy with a linked document taken out must tell it.
cp -a "$root/$doc" "$stage/doc-cut"
rm "$stage/doc-cut/docs/guarantees.md"
[ "$(broken_links "$stage/doc-cut")" = "README.md: docs/guarantees.md" ] ||
	{ echo "install: the link check missed a document taken out" >&2; exit 1; }
rm -rf "$stage/doc-cut"

said=$(DESTDIR=$stage cmake -P "$tools/uninstall.cmake" "$build")
for f in "${installed[@]}"; do
	grep -q -x -e "-- uninstall: removed $root/$f" <<<"$said" ||
		{ echo "uninstall: does not say it removed $f: $said" >&2; exit 1; }
done
after=$(cd "$stage" && find . | sort)
[ "$before" = "$after" ] || {
	echo "uninstall: the tree is not as it was before the installation:" >&2
	diff <(echo "$before") <(echo "$after") >&2
	exit 1
}
status=0
said=$(DESTDIR=$stage cmake -P "$tools/uninstall.cmake" "$build" 2>&1) || status=$?
[ "$status" = 1 ] && grep -q 'nothing to remove' <<<"$said" ||
	{ echo "uninstall: a second one did not fail clearly: $said ($status)" >&2; exit 1; }
echo "install: programs, manual pages and documents where asked, every link found; uninstall removed them all and no folder that was there"
