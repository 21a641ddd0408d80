#!/usr/bin/env bash
# Builds the Debian package of a build folder in a scratch folder and looks
# inside with dpkg-deb: both programs, both manual pages carrying the
# version, the documents, Debian's own files, nothing else, and the
# control fields. Then the same
# look at copies of the package with a file taken out, or another version,
# must fail: a look that passes everything would pass a broken package too.
# package-check.sh BUILD VERSION
set -euo pipefail
build=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
	cat "$scratch/cpack.log" >&2
	echo "package: cpack failed" >&2
	exit 1
fi
shopt -s nullglob
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} = 1 ] || { echo "package: cpack made ${#debs[@]} packages, not one" >&2; exit 1; }
deb=${debs[0]}

doc=usr/share/doc/xel-signals
files=(usr/bin/xel-server usr/bin/xel-client usr/share/man/man1/xel-server.1.gz
	usr/share/man/man1/xel-client.1.gz $doc/README.md $doc/docs/guarantees.md
	$doc/bench/README.md $doc/changelog.gz $doc/copyright
	usr/share/lintian/overrides/xel-signals)

# Says the first thing wrong with a package, and fails.
look() {
	local deb=$1 listing line f field
	listing=$(dpkg-deb --contents "$deb") || { echo "not a package"; return 1; }
	for f in "${files[@]}"; do
		line=$(awk -v path="./$f" '$6 == path' <<<"$listing")
		[ -n "$line" ] || { echo "$f is missing"; return 1; }
		case $f in
		usr/bin/*) [[ $line == -rwxr-xr-x* ]] || { echo "$f is not executable"; return 1; } ;;
		esac
	done
	line=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" |
		grep -v -x -F -f <(printf './%s\n' "${files[@]}") |
		grep -v -E "^\./$doc/bench/figures/[a-z_]+\.svg$" || true)
	[ -z "$line" ] || { echo "unexpected files: $line"; return 1; }
	[ "$(dpkg-deb --field "$deb" Package)" = xel-signals ] || { echo "the package is not named xel-signals"; return 1; }
	field=$(dpkg-deb --field "$deb" Version)
	[ "$field" = "$version" ] || { echo "version $field, not $version"; return 1; }
	field=$(dpkg-deb --field "$deb" Architecture)
	[ "$field" = "$(dpkg --print-architecture)" ] || { echo "architecture $field"; return 1; }
	field=$(dpkg-deb --field "$deb" Depends)
	[[ $field == *libc6* ]] || { echo "it does not depend on libc6: $field"; return 1; }
	for field in Maintainer Section Description; do
		[ -n "$(dpkg-deb --field "$deb" "$field")" ] || { echo "no $field"; return 1; }
	done
	for f in xel-server xel-client; do
		line=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/man/man1/$f.1.gz" | zcat)
		[[ ${line%%$'\n'*} == ".TH "*" \"xel signals $version\" "* ]] ||
			{ echo "$f.1 does not carry version $version"; return 1; }
	done
}

if ! said=$(look "$deb"); then
	echo "package: $(basename "$deb"): $said" >&2
	exit 1
fi
dpkg-deb -x "$deb" "$scratch/root"
status=0
out=$("$scratch/root/usr/bin/xel-client") || status=$?
[ "$out" = "usage: ./client [server pid] [message]" ] && [ "$status" = 64 ] ||
	{ echo "package: its client does not run: $out ($status)" >&2; exit 1; }

# Broken copies: each must be told apart, for the right reason.
dpkg-deb -R "$deb" "$scratch/tree"
# must_fail SAYING COMMAND...: COMMAND breaks a copy of the package's tree.
must_fail() {
	local expected=$1 said
	shift
	rm -rf "$scratch/cut"
	cp -a "$scratch/tree" "$scratch/cut"
	(cd "$scratch/cut" && "$@")
	dpkg-deb --root-owner-group -Zgzip -b "$scratch/cut" "$scratch/cut.deb" >/dev/null
	if said=$(look "$scratch/cut.deb") || [ "$said" != "$expected" ]; then
		echo "package: a copy broken by '$*' was not told apart: ${said:-it passed}" >&2
		exit 1
	fi
}
for f in "${files[@]}"; do
	must_fail "$f is missing" rm "$f"
done
must_fail "usr/bin/xel-server is not executable" chmod a-x usr/bin/xel-server
must_fail "unexpected files: ./usr/bin/extra" touch usr/bin/extra
must_fail "version $version.1, not $version" sed -i "s/^Version: .*/Version: $version.1/" DEBIAN/control
must_fail "xel-client.1 does not carry version $version" sh -c \
	'zcat "$0" | sed "1s/\"xel signals [^\"]*\"/\"xel signals\"/" | gzip -9n >page && mv page "$0"' \
	usr/share/man/man1/xel-client.1.gz
echo "package: $(basename "$deb"): programs, manual pages, documents and fields as they should be"
