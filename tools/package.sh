#!/usr/bin/env bash
# make package: the Debian package of the release build, in build/, and
# where it is. A package build rewrites build/install_manifest.txt with its
# own staging's files; make uninstall reads that file, so the one that make
# install wrote is put back, and CPack's never stays.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
mkdir -p build
log=build/package.log
manifest=build/install_manifest.txt
trap 'rm -f "$manifest"; [ ! -f "$manifest.kept" ] || mv -f "$manifest.kept" "$manifest"' EXIT
[ ! -f "$manifest" ] || mv -f "$manifest" "$manifest.kept"
if ! { cmake --preset release && cmake --build --preset package -j"$jobs"; } >"$log" 2>&1; then
	cat "$log" >&2
	echo "package: the build failed (its log: $log)" >&2
	exit 1
fi
deb=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$log")
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
	cat "$log" >&2
	echo "package: CPack named no package (its log: $log)" >&2
	exit 1
fi
echo "package: ${deb#"$PWD/"}"
