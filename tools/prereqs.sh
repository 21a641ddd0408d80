#!/usr/bin/env bash
# Checks the tools the build and the tests need. With --install, installs
# the missing ones from Debian's packages (as root); otherwise names the
# package to install, one line per missing tool, and fails.
set -u
install=0
[ "${1:-}" = "--install" ] && install=1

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
need libgtest-dev test -f /usr/include/gtest/gtest.h
need libgmock-dev test -f /usr/include/gmock/gmock.h
need clang have clang++
need libclang-rt-14-dev sh -c 'ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
need clang-tidy have clang-tidy
need cppcheck have cppcheck
need valgrind have valgrind
need groff-base have groff
need procps have ps

[ ${#missing[@]} -eq 0 ] && exit 0
if [ $install -eq 1 ]; then
	apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
		apt-get install -y -qq "${missing[@]}" >/dev/null && exec "$0"
fi
for pkg in "${missing[@]}"; do
	echo "missing prerequisite: install it with: apt-get install $pkg" >&2
done
exit 1
