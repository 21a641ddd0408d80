#!/usr/bin/env bash
# make package: the Debian package of the release build, built in a folder
# of its own (build-package), so that it leaves build/'s install manifest,
# which make uninstall reads, alone.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
mkdir -p build-package
log=build-package/package.log
if ! CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --workflow --preset package >"$log" 2>&1; then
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
