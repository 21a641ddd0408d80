# Thin front over CMake: the configurations live in CMakePresets.json, one
# build folder each (build, build-test, build-sanitize, build-fuzz,
# build-package).
MAKEFLAGS += --no-print-directory
JOBS   ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all place test check test-plain test-sanitize test-fuzz lint install \
        uninstall package clean demo bench simulate fuzz

# The programs need only a compiler, CMake and make.
all:
	@tools/prereqs.sh build
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j$(JOBS)
	@$(MAKE) place PLACE_FROM=build PLACE_TO=.

# The programs go in place by a rename, never written over: one that runs
# goes on (a running file cannot be written), and the new one is there.
PLACE_FROM ?= build
PLACE_TO   ?= .
place:
	@for p in server client; do \
	    cp $(PLACE_FROM)/$$p $(PLACE_TO)/.$$p.new && mv -f $(PLACE_TO)/.$$p.new $(PLACE_TO)/$$p || exit 1; \
	done

# Four stages, each announced and timed, builds quiet unless they fail, and
# a summary at the end (tools/test-stages.sh); the parts one at a time below.
test:
	@tools/prereqs.sh test
	@JOBS=$(JOBS) tools/test-stages.sh suite lint sanitize fuzz

# The quick tier, for the loop of a change: the suite without the memcheck
# runs and the soak.
check:
	@tools/prereqs.sh test
	@JOBS=$(JOBS) tools/test-stages.sh check

test-plain:
	@JOBS=$(JOBS) tools/test-stages.sh suite

test-sanitize:
	@JOBS=$(JOBS) tools/test-stages.sh sanitize

# The fuzzer's progress lines show while it runs.
test-fuzz:
	@JOBS=$(JOBS) tools/test-stages.sh fuzz

lint:
	@tools/prereqs.sh lint
	@JOBS=$(JOBS) tools/test-stages.sh lint

# DESTDIR, as usual, stages the installation under another root.
install: all
	@cmake --install build --prefix $(PREFIX)

# What make install put in place, as build/install_manifest.txt lists it,
# and the folders it created.
uninstall:
	@cmake -P tools/uninstall.cmake build

# A Debian package of the release build, in build-package/, and what
# lintian says of it.
package:
	@tools/prereqs.sh package
	@JOBS=$(JOBS) tools/package.sh

clean:
	rm -rf build build-test build-sanitize build-fuzz build-package server client

demo: all
	@tools/demo.sh

# BENCH_ROUNDS: rounds a figure (7 take about eight minutes). The CSV
# files go to build/bench, the figures that bench/README.md shows to
# bench/figures.
BENCH_ROUNDS ?= 7
bench:
	@tools/prereqs.sh bench
	@cmake --preset release >/dev/null
	@cmake --build --preset bench -j$(JOBS) >/dev/null
	@build/bench/bench_transport build build/bench $(BENCH_ROUNDS)
	@bench/figures.sh build/bench bench/figures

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
