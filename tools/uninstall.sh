#!/usr/bin/env bash
# make uninstall: removes the files that make install put in place, as its
# install_manifest.txt lists them, under the DESTDIR that install.sh noted,
# then the folders that it created, once empty; nothing else.
# uninstall.sh BUILD
set -uo pipefail
build=$1
manifest=$build/install_manifest.txt
record=$build/install_record.txt

if [ ! -s "$manifest" ]; then
	echo "uninstall: nothing to remove: $manifest is missing or empty (make install writes it)" >&2
	exit 1
fi
destdir=${DESTDIR:-}
folders=
if [ -f "$record" ]; then
	# A package build rewrites the manifest with its own staging's files.
	if ! cmp -s <(sed -n 's/^file\t//p' "$record" | sed '$a\') <(sed '$a\' "$manifest"); then
		echo "uninstall: $manifest is not the one make install wrote (a package build or another install rewrote it); nothing was removed" >&2
		exit 1
	fi
	installed_under=$(sed -n 's/^destdir\t//p' "$record")
	# Another DESTDIR would remove files that this installation did not
	# put there.
	if [ -n "${DESTDIR+set}" ] && [ "$destdir" != "$installed_under" ]; then
		echo "uninstall: make install was given DESTDIR=$installed_under, not DESTDIR=$destdir; nothing was removed" >&2
		exit 1
	fi
	destdir=$installed_under
	folders=$(sed -n 's/^folder\t//p' "$record")
fi

status=0
while IFS= read -r file || [ -n "$file" ]; do
	[ -n "$file" ] || continue
	file=$destdir$file
	if [ -d "$file" ] && [ ! -L "$file" ]; then
		echo "uninstall: left alone, a folder where a file was installed: $file" >&2
		status=1
	elif [ -e "$file" ] || [ -L "$file" ]; then
		if rm -f -- "$file"; then
			echo "uninstall: removed $file"
		else
			status=1
		fi
	else
		echo "uninstall: already gone: $file"
	fi
done <"$manifest"
# Deepest first, as install.sh noted them; one that holds anything else
# stays.
while IFS= read -r dir; do
	[ -n "$dir" ] && [ -d "$dir" ] || continue
	if rmdir -- "$dir" 2>/dev/null; then
		echo "uninstall: removed the empty folder $dir"
	fi
done <<<"$folders"
if [ "$status" -ne 0 ]; then
	echo "uninstall: some files could not be removed; $manifest still lists them" >&2
	exit 1
fi
rm -f "$manifest" "$record"
