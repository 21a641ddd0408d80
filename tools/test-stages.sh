#!/usr/bin/env bash
# make test and its parts: runs the stages named, in order, each announced
# and timed. Builds are quiet, their logs in the build folder, shown whole
# only when they fail; CTest's lines for passed tests become a line at each
# quarter, while a failing test's output, CTest's closing lines and anything
# else it says come out as they are, a skipped test with the reason it
# gave. Stops at the first stage that fails; ends on a summary.
# test-stages.sh STAGE...   (suite, lint, sanitize, fuzz)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
jobs=${JOBS:-$(nproc)}

title() {
	case $1 in
	suite) echo "the test suite (unit, end-to-end, simulation, memcheck, manual pages, install, package)" ;;
	lint) echo "lint (clang-format, clang-tidy, cppcheck)" ;;
	sanitize) echo "the test suite under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer" ;;
	fuzz) echo "a short fuzzing run of xel_printf" ;;
	*) return 1 ;;
	esac
}
preset_of() {
	case $1 in
	suite | lint) echo test ;;
	*) echo "$1" ;;
	esac
}
folder_of() {
	case $1 in
	release) echo build ;;
	*) echo "build-$1" ;;
	esac
}
duration() { # duration SECONDS
	if [ "$1" -ge 60 ]; then
		printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
	else
		printf '%d s' "$1"
	fi
}

# configure PRESET [build]: quiet unless it fails.
configure() {
	local preset=$1 dir start=$SECONDS
	dir=$(folder_of "$preset")
	mkdir -p "$dir"
	if ! cmake --preset "$preset" >"$dir/configure.log" 2>&1; then
		cat "$dir/configure.log"
		echo "configuring $dir failed (its log: $dir/configure.log)"
		return 1
	fi
	[ "${2:-}" = build ] || return 0
	if ! cmake --build --preset "$preset" -j"$jobs" >"$dir/build.log" 2>&1; then
		cat "$dir/build.log"
		echo "building $dir failed (its log: $dir/build.log)"
		return 1
	fi
	echo "built $dir in $(duration $((SECONDS - start))) (its log: $dir/build.log)"
}

# What CTest prints, read as it comes: the lines of passed and skipped
# tests are counted, not shown; the closing lines, from "N% tests passed"
# on, go to CLOSING for later, when the reasons for skips are known. With
# --verbose (VERBOSE 1), a test's own lines are shown without their "N: ",
# CTest's preamble not at all.
# filter VERBOSE CLOSING
filter() {
	local verbose=$1 closing=$2 line ended total quarter said=0 output=0 start=$SECONDS
	local result='^ *([0-9]+)/([0-9]+) Test +#[0-9]+: '
	local preamble='^(UpdateCTestConfiguration|Parse Config file|Test project |Constructing a list of tests|Done constructing a list of tests|Updating test list for fixtures|Added [0-9]+ tests? to meet fixture requirements|Checking test dependency graph|test [0-9]+$)'
	local chatter='^[0-9]+: (Test command: |Working Directory: |Environment variables: |Test timeout computed to be: | [A-Za-z_][A-Za-z0-9_]*=)'
	while IFS= read -r line; do
		if [ -s "$closing" ] || [[ $line =~ ^[0-9]+%\ tests\ passed ]]; then
			printf '%s\n' "$line" >>"$closing"
			continue
		fi
		if [[ $line =~ $result ]]; then
			ended=${BASH_REMATCH[1]}
			total=${BASH_REMATCH[2]}
			if [[ $line =~ (\ Passed|\*\*\*Skipped)\ +[0-9.]+\ sec$ ]]; then
				output=0
				quarter=$((ended * 4 / total))
				if [ "$quarter" -gt "$said" ] && [ "$ended" -lt "$total" ]; then
					said=$quarter
					echo "$ended/$total tests done ($(duration $((SECONDS - start))))"
				fi
			else
				output=1
				printf '%s\n' "$line"
			fi
			continue
		fi
		if [[ $line =~ ^\ +Start\ +[0-9]+:\  ]]; then
			output=0
			continue
		fi
		if [ "$verbose" = 1 ]; then
			[[ $line =~ $preamble || $line =~ $chatter || -z $line ]] && continue
			[[ $line =~ ^[0-9]+:\ (.*)$ ]] && line=${BASH_REMATCH[1]}
		else
			[[ $line == "Test project "* ]] && continue
			[ -z "$line" ] && [ "$output" = 0 ] && continue
		fi
		printf '%s\n' "$line"
	done
}

# The tests that did not run, one "NAME<TAB>REASON" line each, from CTest's
# JUnit file: GoogleTest's own message (the lines between "FILE:LINE:
# Skipped" and "[  SKIPPED ]"), or else CTest's.
# skips JUNIT
skips() {
	awk '
	function attribute(line, name,    at) {
		if (!match(line, " " name "=\"[^\"]*\""))
			return ""
		at = substr(line, RSTART + length(name) + 3, RLENGTH - length(name) - 4)
		return at
	}
	function text(s) {
		gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
		gsub(/&apos;/, "'\''", s); gsub(/&amp;/, "\\&", s)
		return s
	}
	/<testcase / { name = attribute($0, "name"); status = attribute($0, "status"); why = ""; said = ""; taking = 0 }
	status != "notrun" { next }
	/<skipped / { said = attribute($0, "message") }
	taking && /\[  SKIPPED \]/ { taking = 0 }
	taking && NF { why = why (why == "" ? "" : "; ") $0 }
	/: Skipped$/ { taking = 1 }
	/<\/testcase>/ { print text(name) "\t" text(why != "" ? why : said != "" ? said : "no reason given") }
	' "$1"
}

# junit_count JUNIT ATTRIBUTE: the testsuite's count, or "?".
junit_count() {
	local n
	n=$(sed -n "s/^[[:space:]]*$2=\"\([0-9]*\)\".*/\1/p" "$1" 2>/dev/null | head -n 1)
	echo "${n:-?}"
}

# ctest_stage PRESET [--verbose]: sets tally, closing_line and skipped.
ctest_stage() {
	local preset=$1 verbose=0 dir junit closing status line name why
	[ "${2:-}" = --verbose ] && verbose=1
	dir=$(folder_of "$preset")
	junit=$PWD/$dir/junit.xml
	closing=$(mktemp)
	rm -f "$junit"
	ctest --preset "$preset" -j"$jobs" --output-junit "$junit" ${2:+"$2"} 2>&1 |
		tee "$dir/ctest.log" | filter "$verbose" "$closing"
	status=${PIPESTATUS[0]}

	local -A reasons=()
	skipped=()
	if [ -f "$junit" ]; then
		while IFS=$'\t' read -r name why; do
			reasons[$name]=$why
			skipped+=("$name: $why")
		done < <(skips "$junit")
	fi
	# CTest's own lines, a skipped test's with its reason:
	# "	107 - NAME (Skipped)" -> "	107 - NAME (Skipped: REASON)".
	while IFS= read -r line; do
		if [[ $line =~ ^([[:space:]]*[0-9]+\ -\ (.+)\ \()([^\)]+)\)$ ]] &&
			[ -n "${reasons[${BASH_REMATCH[2]}]+set}" ]; then
			line="${BASH_REMATCH[1]}${BASH_REMATCH[3]}: ${reasons[${BASH_REMATCH[2]}]})"
		fi
		printf '%s\n' "$line"
	done <"$closing"
	closing_line=$(grep -m 1 -E '^[0-9]+% tests passed' "$closing")
	rm -f "$closing"
	local tests failures skips
	tests=$(junit_count "$junit" tests)
	failures=$(junit_count "$junit" failures)
	skips=$(junit_count "$junit" skipped)
	if [ "$tests" = "?" ]; then
		tally="tests not counted (no $dir/junit.xml)"
	else
		tally="$tests test$([ "$tests" = 1 ] || echo s): $((tests - failures - skips)) passed, $failures failed, $skips skipped"
	fi
	echo "full output: $dir/ctest.log"
	return "$status"
}

# lint_stage: sets tally to lint's last line.
lint_stage() {
	configure test || return 1
	JOBS=$jobs tools/lint.sh build-test | tee build-test/lint.log
	local status=${PIPESTATUS[0]}
	tally=$(tail -n 1 build-test/lint.log)
	return "$status"
}

stages=("$@")
[ ${#stages[@]} -gt 0 ] || { echo "usage: $0 suite|lint|sanitize|fuzz..." >&2; exit 64; }
for stage in "${stages[@]}"; do
	title "$stage" >/dev/null || { echo "$0: no stage named $stage" >&2; exit 64; }
done

count=${#stages[@]}
summary=()
failed=
begin=$SECONDS
for i in "${!stages[@]}"; do
	stage=${stages[$i]}
	n=$((i + 1))
	echo
	echo "== stage $n/$count: $(title "$stage") =="
	start=$SECONDS
	tally=
	closing_line=
	skipped=()
	case $stage in
	lint) lint_stage ;;
	fuzz) configure fuzz build && ctest_stage fuzz --verbose ;;
	*) configure "$(preset_of "$stage")" build && ctest_stage "$(preset_of "$stage")" ;;
	esac
	status=$?
	took=$(duration $((SECONDS - start)))
	if [ "$status" -eq 0 ]; then
		verdict=passed
	else
		verdict=FAILED
		failed=$n
	fi
	echo "== stage $n/$count $verdict in $took: $(title "$stage") =="
	summary+=("stage $n/$count $verdict in $took: $(title "$stage")")
	[ -z "$tally" ] || summary+=("    $tally")
	[ -z "$closing_line" ] || summary+=("    $closing_line")
	for skip in "${skipped[@]}"; do
		summary+=("    skipped: $skip")
	done
	[ -z "$failed" ] || break
done

if [ "$count" -gt 1 ]; then
	echo
	echo "== summary =="
	printf '%s\n' "${summary[@]}"
	for ((i = failed; i > 0 && i < count; i++)); do
		echo "stage $((i + 1))/$count not run: $(title "${stages[$i]}")"
	done
fi
if [ -n "$failed" ]; then
	echo "stage $failed/$count failed: $(title "${stages[$((failed - 1))]}") (after $(duration $((SECONDS - begin))))"
	exit 1
fi
echo "all test runs passed ($count stage$([ "$count" = 1 ] || echo s) in $(duration $((SECONDS - begin))))"
