#!/usr/bin/env bash
# make package: the Debian package of the release build, built in a folder
# of its own (build-package), so that it leaves build/'s install manifest,
# which make uninstall reads, alone; then what lintian says of it.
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
if command -v lintian >/dev/null; then
	# Its word on running as root is no finding.
	said=$(lintian --display-info "$deb" 2>&1 | grep -v 'running with root privileges') || true
	[ -z "$said" ] || sed 's/^/lintian: /' <<<"$said"
	# A warning or an error, once overridden, no longer shows.
	! grep -q -E '^[EW]: ' <<<"$said" || { echo "package: lintian finds fault with it" >&2; exit 1; }
	echo "package: lintian finds no error and no warning"
fi
