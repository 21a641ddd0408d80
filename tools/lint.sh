#!/usr/bin/env bash
# clang-format over every C++ file of ours, clang-tidy (run-clang-tidy,
# JOBS at a time) and cppcheck over the programs' and the library's
# sources; any finding fails, and each tool says how long it took.
# lint.sh BUILD: a build folder with compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
mapfile -t all < <(git ls-files '*.cpp' '*.h' 2>/dev/null ||
	find srcs includes libxel tests bench -name '*.cpp' -o -name '*.h')
mapfile -t sources < <(printf '%s\n' "${all[@]}" | grep -E '^(libxel/)?srcs/.*\.cpp$')
[ ${#sources[@]} -gt 0 ] || { echo "lint: no sources found" >&2; exit 1; }

echo "lint: clang-format over ${#all[@]} files"
start=$SECONDS
if ! log=$(clang-format --dry-run --Werror "${all[@]}" 2>&1); then
	head -n 20 <<<"$log" >&2
	echo "lint: clang-format would change these files (run clang-format -i)" >&2
	exit 1
fi
echo "lint: clang-format found nothing ($((SECONDS - start)) s)"

# .clang-tidy makes every warning an error, so a finding fails the run.
echo "lint: clang-tidy over ${#sources[@]} files, $jobs at a time"
start=$SECONDS
# Its colours go: the findings are read in logs too.
if ! log=$(run-clang-tidy -quiet -p "$build" -j "$jobs" "^$PWD/(libxel/)?srcs/.*\.cpp$" 2>&1 |
	sed 's/\x1b\[[0-9;]*m//g'); then
	grep -E -A3 'warning:|error:' <<<"$log" >&2 || tail -n 20 <<<"$log" >&2
	echo "lint: clang-tidy found problems" >&2
	exit 1
fi
# A pattern that matched no file would pass too.
ran=$(grep -c -E '^clang-tidy(-[0-9]+)? ' <<<"$log" || true)
[ "$ran" = ${#sources[@]} ] || { echo "lint: clang-tidy ran over $ran of ${#sources[@]} files" >&2; exit 1; }
echo "lint: clang-tidy found nothing ($((SECONDS - start)) s)"

echo "lint: cppcheck over ${#sources[@]} files"
start=$SECONDS
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 \
	--inline-suppr --quiet --std=c++20 --language=c++ -j "$jobs" \
	-I libxel/includes -I includes -I "$build/includes" "${sources[@]}"
echo "lint: cppcheck found nothing ($((SECONDS - start)) s)"
echo "lint: clang-format, clang-tidy and cppcheck found nothing (${#all[@]} files)"
