# Two entry points on a fresh Debian machine:
#   make test   install what is missing, build with sanitizers, run every test
#   make run    install what is missing, build, run a worker against the test controller
JOBS ?= $(shell nproc)

# ccache: share hits between checkouts in different folders, and cache the
# translation units that use the precompiled header.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
TEST_DIR := build/test
RELEASE_DIR := build/release

.PHONY: deps build test run release bench clean

deps:
	@bash scripts/install-deps

# Tests build without optimisation and with line tables only: the sanitizers
# need neither, and it halves the compile time of the coroutine-heavy units.
# The test executables share one copy of the system library.
# TEST_CMAKE_ARGS adds settings to a new test tree (scripts/measure-build uses it).
$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTMBR_SANITIZE=ON \
	      -DTMBR_SHARED_CORE=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" $(TEST_CMAKE_ARGS)

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF

build: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The worker and the test controller only, in the release tree (the controller
# program is switched on there; the tests stay off).
run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF \
	      -DTMBR_BUILD_TEST_CONTROLLER=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tamber-worker tamber-test-controller
	@bash scripts/run-worker $(RELEASE_DIR)/tamber-worker $(RELEASE_DIR)/tamber-test-controller

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF -DTMBR_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
