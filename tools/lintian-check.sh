#!/usr/bin/env bash
# Builds the Debian package of a build folder in a scratch folder and has
# lintian look at it: no error and no warning may show (the package's
# overrides give the reasons for those it cannot meet). A copy without its
# copyright file must draw lintian's error, or this look proves nothing.
# Skipped (77) where lintian is not installed (tools/prereqs.sh installs it).
# lintian-check.sh BUILD
set -euo pipefail
build=$1
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
	cat "$scratch/cpack.log" >&2
	echo "lintian: cpack failed" >&2
	exit 1
fi
deb=$(ls "$scratch"/out/*.deb)
# lintian's findings, errors and warnings only, without its word on root.
findings() { lintian "$1" 2>&1 | grep -E '^[EW]: ' || true; }

said=$(findings "$deb")
[ -z "$said" ] || { echo "$said" >&2; echo "lintian: $(basename "$deb") has errors or warnings" >&2; exit 1; }
dpkg-deb -R "$deb" "$scratch/tree"
rm "$scratch/tree/usr/share/doc/xel-signals/copyright"
dpkg-deb --root-owner-group -b "$scratch/tree" "$scratch/cut.deb" >/dev/null
grep -q '^E: .*no-copyright-file' <<<"$(findings "$scratch/cut.deb")" ||
	{ echo "lintian: a package without its copyright file drew no error" >&2; exit 1; }
echo "lintian: $(basename "$deb"): no error, no warning"
