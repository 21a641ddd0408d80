#!/usr/bin/env bash
# Makes sure the tools a task needs are here: build (a compiler, CMake and
# make), lint, or test (everything). What is missing is installed from
# Debian's packages when this runs as root with apt-get, saying so;
# otherwise it prints the one apt-get line that would install it, and fails.
set -u
task=${1:-test}

missing=()
need() { # need PACKAGE TEST...
	local pkg=$1
	shift
	"$@" >/dev/null 2>&1 || missing+=("$pkg")
}
have() { command -v "$1"; }

need cmake have cmake
need g++ have g++
need make have make
if [ "$task" = lint ] || [ "$task" = test ]; then
	need clang-tidy have clang-tidy
	need cppcheck have cppcheck
	need clang-format have clang-format
fi
if [ "$task" = test ]; then
	need libgtest-dev test -f /usr/include/gtest/gtest.h
	need libgmock-dev test -f /usr/include/gmock/gmock.h
	need clang have clang++
	# The fuzzer's runtime comes in a package named after clang's major
	# version; with no clang yet it is looked for once clang is in.
	if clang_major=$(clang++ -dumpversion 2>/dev/null); then
		clang_major=${clang_major%%.*}
		need "libclang-rt-$clang_major-dev" sh -c "ls /usr/lib/llvm-$clang_major/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a"
	fi
	need valgrind have valgrind
	need groff-base have groff
fi

[ ${#missing[@]} -eq 0 ] && exit 0
# Two rounds at most: the second brings what the first one's packages
# decide (the fuzzer runtime of the clang just installed).
rounds=${XEL_PREREQS_ROUNDS:-0}
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && [ "$rounds" -lt 2 ]; then
	echo "installing what $task needs: ${missing[*]}"
	{ [ "$rounds" -gt 0 ] || apt-get update -qq; } &&
		DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null &&
		XEL_PREREQS_ROUNDS=$((rounds + 1)) exec "$0" "$task"
	echo "prerequisites: the installation failed" >&2
	exit 1
fi
echo "missing prerequisites; install them with: apt-get install ${missing[*]}" >&2
exit 1
