#!/usr/bin/env bash
# Runs the short end-to-end cases again with the server and the client under
# valgrind's memcheck, and fails on any memory error or leak they report.
# $1: the e2e test binary.
set -euo pipefail
tests=$1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
wrapper="$logs/under-valgrind"
cat >"$wrapper" <<WRAP
#!/bin/sh
exec valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
	--errors-for-leak-kinds=definite,indirect --log-file=$logs/%p.log "\$@"
WRAP
chmod +x "$wrapper"

# Long messages, floods and timing-bound cases stay out: valgrind slows
# signal delivery far too much for them.
filter='Client.*:Server.WritesItsPidAloneAtStart:Server.AnswersEveryBit*'
filter+=':Server.PrintsEachMessage*:Server.IgnoresItsArguments'
filter+=':Pair.CarriesTheEdgeCases:Pair.EveryByteValue*'
filter+=':Pair.AKilledClient*:Pair.TheSystemKillCommandIsAPeer'
XEL_UNDER="$wrapper" "$tests" --gtest_filter="$filter"

count=$(find "$logs" -name '*.log' | wc -l)
[ "$count" -gt 0 ] || { echo "memcheck: valgrind never ran" >&2; exit 1; }
# Quiet valgrind writes a log line only for an error, a leak included.
if find "$logs" -name '*.log' -size +0 | grep -q .; then
	find "$logs" -name '*.log' -size +0 -exec cat {} + >&2
	echo "memcheck: valgrind reported errors" >&2
	exit 1
fi
echo "memcheck: $count program runs under valgrind, no error, no leak"
