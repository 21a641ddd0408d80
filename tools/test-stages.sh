#!/usr/bin/env bash
# make test and its parts: the stages named, in order, each announced and
# timed, and a summary at the end. CTest runs the tests, as its presets
# say (CMakePresets.json: the labels that make the quick tier, the JUnit
# file); this keeps the builds quiet, their logs shown when they fail, and
# tells why each skipped test did not run. Stops at the first stage that
# fails.
# test-stages.sh STAGE...   (suite, check, lint, sanitize, fuzz)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
jobs=${JOBS:-$(nproc)}
declare -A title=(
	[suite]="the test suite (unit, steps, end-to-end, simulation, memcheck, soak, manual pages, install, package)"
	[check]="the quick tier: the test suite without memcheck and soak"
	[lint]="lint (clang-format, clang-tidy, cppcheck)"
	[sanitize]="the test suite under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
	[fuzz]="a short fuzzing run of xel_printf")
declare -A preset=([suite]=test [check]=test [lint]=test [sanitize]=sanitize [fuzz]=fuzz)
declare -A tests=([suite]=test [check]=check [sanitize]=sanitize [fuzz]=fuzz)

duration() { # duration SECONDS
	if [ "$1" -ge 60 ]; then printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); else printf '%d s' "$1"; fi
}

# build PRESET [configure]: configured and built (or only configured),
# quiet unless it fails.
build() {
	local dir=build-$1 start=$SECONDS
	mkdir -p "$dir"
	if ! { cmake --preset "$1" && { [ "${2:-}" = configure ] || cmake --build --preset "$1" -j"$jobs"; }; } >"$dir/build.log" 2>&1; then
		cat "$dir/build.log"
		echo "building $dir failed (its log: $dir/build.log)"
		return 1
	fi
	[ "${2:-}" = configure ] || echo "built $dir in $(duration $((SECONDS - start))) (its log: $dir/build.log)"
}

# The tests that did not run, "NAME: REASON" a line, from CTest's JUnit
# file: the reason a skipped GoogleTest case gave (the lines after its
# "Skipped"), or else the last line the test wrote.
skips() {
	awk '/<testcase / { match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
		skipped = ($0 ~ /status="notrun"/); why = ""; last = ""; taking = 0 }
	!skipped { next }
	/\[  SKIPPED \]/ { taking = 0 }
	taking && NF { why = why (why == "" ? "" : "; ") $0 }
	/: Skipped$/ { taking = 1 }
	/<system-out>/ { sub(/.*<system-out>/, "") }
	NF && !/<\/?(testcase|skipped|system-out)/ { last = $0 }
	/<\/testcase>/ { print name ": " (why != "" ? why : last != "" ? last : "no reason given") }' "$1" |
		sed 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&apos;/'\''/g; s/&amp;/\&/g'
}

# count ATTRIBUTE: the JUnit file's count of tests, failures or skipped.
count() { sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\".*/\1/p" "$junit" | head -n 1; }

# ctest_stage PRESET: CTest's own lines; sets tally, closing and skipped.
ctest_stage() {
	local dir=build-${preset[$stage]} status
	junit=$dir/junit.xml
	rm -f "$junit"
	# The quick tier's cases mostly wait (for a silence limit, a stopped
	# process): four at a time, even on one CPU, take a third of the time.
	local at_once=$jobs
	[ "$1" != check ] || [ "$at_once" -ge 4 ] || at_once=4
	# On a terminal, --progress keeps the passed tests to one line.
	ctest --preset "$1" -j"$at_once" --progress --output-log "$dir/ctest.log"
	status=$?
	[ -f "$junit" ] || { tally="no $junit: the tests were not counted"; return 1; }
	mapfile -t skipped < <(skips "$junit")
	local t f k
	t=$(count tests) f=$(count failures) k=$(count skipped)
	tally="$t tests: $((t - f - k)) passed, $f failed, $k skipped"
	closing=$(grep -m 1 -E '^[0-9]+% tests passed' "$dir/ctest.log")
	[ ${#skipped[@]} = 0 ] || printf 'skipped: %s\n' "${skipped[@]}"
	echo "full output: $dir/ctest.log"
	return "$status"
}

stages=("$@")
[ ${#stages[@]} -gt 0 ] || { echo "usage: $0 suite|check|lint|sanitize|fuzz..." >&2; exit 64; }
for stage in "${stages[@]}"; do
	[ -n "${title[$stage]+set}" ] || { echo "$0: no stage named $stage" >&2; exit 64; }
done
count=${#stages[@]}
summary=()
failed=
begin=$SECONDS
for i in "${!stages[@]}"; do
	stage=${stages[$i]}
	n=$((i + 1))
	echo
	echo "== stage $n/$count: ${title[$stage]} =="
	start=$SECONDS
	tally=
	closing=
	skipped=()
	if [ "$stage" = lint ]; then
		build test configure && tools/lint.sh build-test | tee build-test/lint.log
		status=$?
		tally=$(tail -n 1 build-test/lint.log 2>/dev/null)
	else
		build "${preset[$stage]}" && ctest_stage "${tests[$stage]}"
		status=$?
	fi
	verdict=passed
	[ "$status" = 0 ] || { verdict=FAILED; failed=$n; }
	said="stage $n/$count $verdict in $(duration $((SECONDS - start))): ${title[$stage]}"
	echo "== $said =="
	summary+=("$said")
	[ -z "$tally" ] || summary+=("    $tally")
	[ -z "$closing" ] || summary+=("    $closing")
	for skip in "${skipped[@]}"; do summary+=("    skipped: $skip"); done
	[ -z "$failed" ] || break
done

if [ "$count" -gt 1 ]; then
	echo
	echo "== summary =="
	printf '%s\n' "${summary[@]}"
	for ((i = failed; i > 0 && i < count; i++)); do
		echo "stage $((i + 1))/$count not run: ${title[${stages[$i]}]}"
	done
fi
if [ -n "$failed" ]; then
	echo "stage $failed/$count failed: ${title[${stages[$((failed - 1))]}]} (after $(duration $((SECONDS - begin))))"
	exit 1
fi
echo "all test runs passed ($count stage$([ "$count" = 1 ] || echo s) in $(duration $((SECONDS - begin))))"
