#!/usr/bin/env bash
# clang-format, clang-tidy and cppcheck over the project's own sources; any
# finding fails.
# $1: a build folder with compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mapfile -t sources < <(git ls-files 'libxel/srcs/*.cpp' 'srcs/*.cpp' 2>/dev/null ||
	find libxel/srcs srcs -name '*.cpp')
[ ${#sources[@]} -gt 0 ] || { echo "lint: no sources found" >&2; exit 1; }

# The layout .clang-format describes, over every C++ file of ours.
mapfile -t all < <(git ls-files '*.cpp' '*.h' 2>/dev/null ||
	find srcs includes libxel tests bench -name '*.cpp' -o -name '*.h')
if ! format_log=$(clang-format --dry-run --Werror "${all[@]}" 2>&1); then
	head -n 20 <<<"$format_log" >&2
	echo "lint: clang-format would change these files (run clang-format -i)" >&2
	exit 1
fi

tidy_log=$(mktemp)
trap 'rm -f "$tidy_log"' EXIT
if ! clang-tidy --quiet -p "$build" "${sources[@]}" >"$tidy_log" 2>&1 ||
	grep -q -E 'warning:|error:' "$tidy_log"; then
	grep -E -A3 'warning:|error:' "$tidy_log" >&2 || cat "$tidy_log" >&2
	echo "lint: clang-tidy found problems" >&2
	exit 1
fi
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 \
	--inline-suppr --quiet --std=c++20 --language=c++ \
	-I libxel/includes -I includes "${sources[@]}"
echo "lint: clang-format, clang-tidy and cppcheck found nothing (${#all[@]} files)"
