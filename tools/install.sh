#!/usr/bin/env bash
# make install: installs a build folder under PREFIX, staged under DESTDIR
# when set. CMake's install_manifest.txt lists the files without DESTDIR;
# install_record.txt beside it keeps that DESTDIR, the folders that the
# installation created and the files, so that make uninstall removes those
# folders once empty, never one that was there before, and can tell a
# manifest that something else rewrote.
# install.sh BUILD PREFIX
set -euo pipefail
build=$1
prefix=$2
destdir=${DESTDIR:-}
manifest=$build/install_manifest.txt
record=$build/install_record.txt

# A rehearsal in a scratch folder tells which folders the installation
# needs; it rewrites the manifest, so the last one is kept aside meanwhile.
stage=$(mktemp -d)
trap 'rm -rf "$stage"; [ ! -f "$manifest.kept" ] || mv -f "$manifest.kept" "$manifest"' EXIT
[ ! -f "$manifest" ] || mv -f "$manifest" "$manifest.kept"
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
new_folders=$(cd "$stage" && find . -mindepth 1 -type d | sed 's/^\.//' |
	while IFS= read -r dir; do
		[ -d "$destdir$dir" ] || printf '%s\n' "$destdir$dir"
	done)

DESTDIR=$destdir cmake --install "$build" --prefix "$prefix"
# Installed again in the same place, the folders that the first time
# created are still ours; anywhere else, only the new ones are.
old_folders=
if [ -f "$record" ] && [ -f "$manifest.kept" ] && cmp -s "$manifest" "$manifest.kept" &&
	[ "$(sed -n 's/^destdir\t//p' "$record")" = "$destdir" ]; then
	old_folders=$(sed -n 's/^folder\t//p' "$record")
fi
{
	printf 'destdir\t%s\n' "$destdir"
	printf '%s\n' "$old_folders" "$new_folders" | grep -v '^$' | sort -r -u | sed 's/^/folder\t/'
	sed '$a\' "$manifest" | sed 's/^/file\t/'
} >"$record.new"
mv -f "$record.new" "$record"
rm -f "$manifest.kept"
