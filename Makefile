# The two commands of the README: `make run` starts the host, `make test` runs every test.
# Both do the whole set-up first (Debian packages, configure, build).
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= OFF
CMAKE_FLAGS ?=

.PHONY: setup configure build test run bench install clean

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DQUORBIN_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS)

run: build
	./$(BUILD)/quorbin-ai

# Benchmarks measure an optimised build of their own.
bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j$(JOBS)
	bash scripts/bench build-bench

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
