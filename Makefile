# Thin front over CMake: the real build lives in CMakeLists.txt.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
CTEST      := ctest --output-on-failure -j$(JOBS)
SAN_ENV    := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
              UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all test test-plain test-sanitize test-fuzz lint prereqs clean install \
        demo bench

all: prereqs
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j$(JOBS)
	@for p in server client; do \
		if [ -f $(BUILD)/$$p ]; then cp $(BUILD)/$$p ./$$p; fi; done

prereqs:
	@tools/prereqs.sh

test: test-plain lint test-sanitize test-fuzz
	@echo "all test runs passed"

test-plain: all
	cd $(BUILD) && $(CTEST)

test-sanitize: prereqs
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DXEL_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j$(JOBS)
	cd $(SAN_BUILD) && $(SAN_ENV) $(CTEST)

test-fuzz: prereqs
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
		-DXEL_SANITIZE=ON -DXEL_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_printf
	cd $(FUZZ_BUILD) && $(SAN_ENV) $(CTEST)

lint: all
	@tools/lint.sh $(BUILD)

# DESTDIR, as usual, stages the installation under another root.
install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) server client

demo: all
	@tools/demo.sh

bench: all
	cmake --build $(BUILD) --target bench
