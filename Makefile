# Thin front over CMake: the configurations live in CMakePresets.json, one
# build folder each (build, build-test, build-sanitize, build-fuzz).
MAKEFLAGS += --no-print-directory
JOBS   ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all test test-plain test-sanitize test-fuzz lint install uninstall \
        package clean demo bench simulate fuzz

# The programs need only a compiler, CMake and make.
all:
	@tools/prereqs.sh build
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j$(JOBS)
	@cp build/server build/client .

test:
	@tools/prereqs.sh test
	@$(MAKE) test-plain lint test-sanitize test-fuzz
	@echo "all test runs passed"

test-plain:
	@cmake --preset test >/dev/null
	@cmake --build --preset test -j$(JOBS)
	@ctest --preset test -j$(JOBS)

test-sanitize:
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j$(JOBS)
	@ctest --preset sanitize -j$(JOBS)

# Verbose, so that the fuzzer's progress lines show while it runs.
test-fuzz:
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j$(JOBS)
	@ctest --preset fuzz --verbose

lint:
	@tools/prereqs.sh lint
	@cmake --preset test >/dev/null
	@tools/lint.sh build-test

# DESTDIR, as usual, stages the installation under another root.
install: all
	@tools/install.sh build $(PREFIX)

# What make install put in place, as build/install_manifest.txt lists it.
uninstall:
	@tools/uninstall.sh build

# A Debian package of the release build, in build/.
package:
	@tools/prereqs.sh package
	@JOBS=$(JOBS) tools/package.sh

clean:
	rm -rf build build-test build-sanitize build-fuzz server client

demo: all
	@tools/demo.sh

bench:
	@tools/prereqs.sh build
	@cmake --preset release >/dev/null
	@cmake --build --preset bench -j$(JOBS) >/dev/null
	@build/bench/bench_transport build build/bench.csv

# The deterministic simulation for as long as one asks, random schedules
# from a new seed each time unless SIM_SEED says which.
SIM_SECONDS ?= 300
SIM_SEED    ?= $(shell date +%s)
simulate:
	@cmake --preset test >/dev/null
	@cmake --build --preset test -j$(JOBS) --target simulation >/dev/null
	@build-test/tests/simulation --seconds $(SIM_SECONDS) --seed $(SIM_SEED)

# Fuzzing xel_printf for as long as one asks; what it finds new joins the
# build folder's inputs, which make test starts from too.
FUZZ_SECONDS ?= 600
fuzz:
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j$(JOBS)
	@tests/fuzz/run.sh build-fuzz/tests/fuzz/fuzz_printf $(FUZZ_SECONDS) \
	    build-fuzz/tests/fuzz/fuzz_new tests/fuzz/corpus
