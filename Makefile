# The two commands of the README: `make run` starts the host, `make test` runs every test.
# Both do the whole set-up first (Debian packages, configure, build).
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= OFF
# Every target builds an optimised program with debug information; `make BUILD_TYPE=Debug ...`
# asks for an unoptimised one (give it its own BUILD folder to keep both).
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=

.PHONY: setup configure build test run bench install package clean

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUORBIN_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS)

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
