# The two commands of the README: `make run` starts the host, `make test` runs every test.
# Both do the whole set-up first (Debian packages, configure, build).
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= OFF
# Every target builds an optimised program with debug information; `make BUILD_TYPE=Debug ...`
# asks for an unoptimised one (give it its own BUILD folder to keep both).
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
# `make soak` repeats the whole suite SOAK_RUNS times, stopping at the first failure, with
# SOAK_LOAD stress-ng CPU workers running meanwhile (0: none).
SOAK_RUNS ?= 20
SOAK_LOAD ?= 0

.PHONY: setup configure build test soak run bench install package clean test-asan fuzz

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUORBIN_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS)

soak: build
	bash scripts/soak $(BUILD) $(SOAK_RUNS) $(SOAK_LOAD) $(JOBS)

run: build
	./$(BUILD)/quorbin-ai

bench: build
	bash scripts/bench $(BUILD)

install: build
	cmake --install $(BUILD)

# The Debian package of the build above, written to this folder.
package: build
	rm -rf $(BUILD)/package
	cd $(BUILD) && cpack --config CPackConfig.cmake -B package
	mv $(BUILD)/package/quorbin-ai_*.deb .

clean:
	rm -rf $(BUILD)

# The whole suite built with AddressSanitizer and UBSan (any finding fails its test), in
# its own folder. Leaks are reported at the end of every test process as well. -O1 with line
# tables only, the usual settings for a sanitizer run, compiles in half the time of -O2 -g.
# The instrumentation makes g++ see uninitialised values in libstdc++'s <regex> that are not
# there: this build leaves that warning out and warnings as errors to `make test`.
ASAN_BUILD ?= build-asan
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  -Wno-maybe-uninitialized
test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBIN_WERROR=OFF \
	  -DQUORBIN_BENCHMARKS=OFF -DCMAKE_C_FLAGS="$(SANITIZE)" -DCMAKE_CXX_FLAGS="$(SANITIZE)" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure --no-tests=error -j$(JOBS)

# The fuzz targets of tests/fuzz (clang's libFuzzer), each run for FUZZ_SECONDS. Not part of
# `make test`; needs clang-16, which scripts/fuzz installs.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)
