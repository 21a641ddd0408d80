#!/usr/bin/env bash
# clang-format, clang-tidy and cppcheck over the project's own sources; any
# finding fails. Each tool says when it starts and how long it took;
# clang-tidy runs over the files in parallel (JOBS at a time, all CPUs by
# default) and says how far it got.
# $1: a build folder with compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
mapfile -t sources < <(git ls-files 'libxel/srcs/*.cpp' 'srcs/*.cpp' 2>/dev/null ||
	find libxel/srcs srcs -name '*.cpp')
[ ${#sources[@]} -gt 0 ] || { echo "lint: no sources found" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The layout .clang-format describes, over every C++ file of ours.
mapfile -t all < <(git ls-files '*.cpp' '*.h' 2>/dev/null ||
	find srcs includes libxel tests bench -name '*.cpp' -o -name '*.h')
echo "lint: clang-format over ${#all[@]} files"
start=$SECONDS
if ! format_log=$(clang-format --dry-run --Werror "${all[@]}" 2>&1); then
	head -n 20 <<<"$format_log" >&2
	echo "lint: clang-format would change these files (run clang-format -i)" >&2
	exit 1
fi
echo "lint: clang-format found nothing ($((SECONDS - start)) s)"

# One clang-tidy a file, each with a log of its own; the slowest file sets
# how long this takes.
echo "lint: clang-tidy over ${#sources[@]} files, $jobs at a time"
start=$SECONDS
printf '%s\n' "${sources[@]}" |
	xargs -P "$jobs" -n 1 sh -c \
		'clang-tidy --quiet -p "$1" "$3" >"$2/$(echo "$3" | tr / _).log" 2>&1; echo "$? $3"' \
		sh "$build" "$work" >"$work/ended" &
tidy=$!
total=${#sources[@]}
said=0
while :; do
	ended=$(wc -l <"$work/ended")
	# A line at each quarter passed, not one a file.
	quarter=$((ended * 4 / total))
	if [ "$quarter" -gt "$said" ] && [ "$ended" -lt "$total" ]; then
		said=$quarter
		echo "lint: clang-tidy $ended/$total files ($((SECONDS - start)) s)"
	fi
	kill -0 "$tidy" 2>/dev/null || break
	sleep 0.5
done
wait "$tidy" || true
failed=$(awk '$1 != 0 { print $2 }' "$work/ended")
if [ "$(wc -l <"$work/ended")" -ne "$total" ] || [ -n "$failed" ] ||
	cat "$work"/*.log | grep -q -E 'warning:|error:'; then
	for log in "$work"/*.log; do
		grep -E -A3 'warning:|error:' "$log" >&2 || true
	done
	[ -z "$failed" ] || echo "lint: clang-tidy failed on: $failed" >&2
	echo "lint: clang-tidy found problems" >&2
	exit 1
fi
echo "lint: clang-tidy found nothing ($((SECONDS - start)) s)"

echo "lint: cppcheck over ${#sources[@]} files"
start=$SECONDS
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 \
	--inline-suppr --quiet --std=c++20 --language=c++ -j "$jobs" \
	-I libxel/includes -I includes "${sources[@]}"
echo "lint: cppcheck found nothing ($((SECONDS - start)) s)"
echo "lint: clang-format, clang-tidy and cppcheck found nothing (${#all[@]} files)"
