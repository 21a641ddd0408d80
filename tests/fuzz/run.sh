#!/bin/sh
# Fuzzes xel_printf for SECONDS, saying every few seconds how far it got:
# libFuzzer itself speaks only when it finds something new, and then in
# bursts. The whole log is shown when it stops on a fault, whose input
# goes beside the folder of new inputs (not into it: it would be read as
# one of them).
# run.sh FUZZER SECONDS NEW_INPUTS_FOLDER SEED_CORPUS
set -u
fuzzer=$1
seconds=$2
new=$3
seeds=$4
every=${XEL_FUZZ_EVERY:-5}

mkdir -p "$new" || exit 1
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
echo "fuzz_printf: $seconds s, new inputs in $new"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} "$fuzzer" \
	-max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
	-artifact_prefix="$(dirname "$new")/" "$new" "$seeds" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; exit 143' INT TERM
start=$(date +%s)
said=$start
# kill -0 only asks whether our own child still runs.
while kill -0 "$pid" 2>/dev/null; do
	sleep 1
	now=$(date +%s)
	if [ $((now - said)) -ge "$every" ]; then
		said=$now
		# libFuzzer's latest status: "#RUNS NEW cov: N ft: N corp: N/..."
		last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
		echo "fuzz_printf: $((now - start)) of $seconds s: ${last:-starting}"
	fi
done
wait "$pid"
status=$?
if [ "$status" -ne 0 ]; then
	# All but the status lines: the fault's report and its input.
	grep -vE '^#[0-9]+' "$log"
	echo "fuzz_printf: stopped on a fault (status $status)" >&2
	exit "$status"
fi
grep -E '^#[0-9]+' "$log" | tail -n 1
grep '^stat::' "$log"
