#!/usr/bin/env bash
# Makes sure the tools a task needs are here: build (a compiler, CMake and
# make), bench (build, and gnuplot for the figures), lint, package (build,
# dpkg-dev, and lintian to check the package), or test (everything but
# gnuplot). What is missing is installed from Debian's packages when this
# runs as root with apt-get, saying so; otherwise it prints the one
# apt-get line that would install it, and fails.
set -u
task=${1:-test}

missing=()
need() { # need PACKAGE TEST...
	local pkg=$1
	shift
	"$@" >/dev/null 2>&1 || missing+=("$pkg")
}
have() { command -v "$1"; }
can_install() {
	[ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 &&
		[ "${XEL_PREREQS_ROUNDS:-0}" -lt 2 ]
}
# The major version of the clang that the "clang" package would bring, as
# the package lists tell it ("Depends: clang-14"), without installing it;
# empty when they cannot tell.
listed_clang_major() {
	apt-cache depends clang 2>/dev/null |
		sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1
}
updated=0

need cmake have cmake
need g++ have g++
need make have make
# CPack's Debian packages: dpkg-shlibdeps finds what the programs link to,
# lintian checks the package as Debian would.
if [ "$task" = package ] || [ "$task" = test ]; then
	need dpkg-dev have dpkg-shlibdeps
	need lintian have lintian
fi
if [ "$task" = bench ]; then
	need gnuplot-nox have gnuplot
fi
if [ "$task" = lint ] || [ "$task" = test ]; then
	need clang-tidy have run-clang-tidy
	need cppcheck have cppcheck
	need clang-format have clang-format
fi
if [ "$task" = test ]; then
	need libgtest-dev test -f /usr/include/gtest/gtest.h
	need libgmock-dev test -f /usr/include/gmock/gmock.h
	need clang have clang++
	# The fuzzer's runtime comes in a package named after clang's major
	# version: the installed clang's, or the one its package would bring.
	if clang_major=$(clang++ -dumpversion 2>/dev/null); then
		clang_major=${clang_major%%.*}
	else
		clang_major=$(listed_clang_major)
		# Lists never fetched are fetched first, when this may install.
		if [ -z "$clang_major" ] && can_install && [ "${XEL_PREREQS_ROUNDS:-0}" = 0 ]; then
			apt-get update -qq >/dev/null 2>&1 && updated=1
			clang_major=$(listed_clang_major)
		fi
	fi
	if [ -n "$clang_major" ]; then
		need "libclang-rt-$clang_major-dev" sh -c "ls /usr/lib/llvm-$clang_major/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a"
	fi
	need valgrind have valgrind
	need groff-base have groff
fi

[ ${#missing[@]} -eq 0 ] && exit 0
# Two rounds at most: the second brings what the first one's packages
# decide, should the lists not have told clang's version beforehand.
rounds=${XEL_PREREQS_ROUNDS:-0}
if can_install; then
	echo "installing what $task needs: ${missing[*]}"
	{ [ "$rounds" -gt 0 ] || [ "$updated" = 1 ] || apt-get update -qq; } &&
		DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null &&
		XEL_PREREQS_ROUNDS=$((rounds + 1)) exec "$0" "$task"
	echo "prerequisites: the installation failed" >&2
	exit 1
fi
echo "missing prerequisites; install them with: apt-get install ${missing[*]}" >&2
exit 1
