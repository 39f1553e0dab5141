# Entry points on a fresh Debian machine:
#   make test   install what is missing, build with sanitizers, run every test
#   make run    install what is missing, build, run a worker against the test controller
#   make fuzz   install clang and libFuzzer, build the fuzzers, run each for FUZZ_SECONDS
JOBS ?= $(shell nproc)

# ccache: share hits between checkouts in different folders, and cache the
# translation units that use the precompiled header.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
TEST_DIR := build/test
RELEASE_DIR := build/release

.PHONY: deps build test run release bench fuzz clean

deps:
	@bash scripts/install-deps
	@bash scripts/install-hub-reader build/npm-hub-cache-reader

# Tests build without optimisation and with line tables only: the sanitizers
# need neither, and it halves the compile time of the coroutine-heavy units.
# They build with clang, which compiles those units at -O0 with the sanitizers
# in about half the CPU time GCC takes (release and `make run` keep the system
# compiler). The test executables share one copy of the system library.
# Every compiler warning there is an error, so none creeps in.
# TEST_CMAKE_ARGS adds settings to a new test tree (scripts/measure-build uses it).
TEST_CC ?= clang-19
TEST_CXX ?= clang++-19
$(TEST_DIR)/build.ninja:
	CC=$(TEST_CC) CXX=$(TEST_CXX) cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTMBR_SANITIZE=ON \
	      -DTMBR_SHARED_CORE=ON -DTMBR_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" $(TEST_CMAKE_ARGS)

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF

build: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

# The run must leave the host as it found it: the worker's fixed host paths
# (/etc/tamber, /var/lib/tamber, /run/tamber, the node lock), /etc/docker,
# every file of /etc, /var, /usr, /opt, /srv, /mnt and /boot (a package's by
# its content), every level of /root and /home, and the entries of /, /run,
# /tmp, /var/tmp and /dev/shm (scripts/host-paths). The
# tests' temporary folders go to a temporary directory of this run's own,
# which must be empty at the end: what a test left there is named, then removed.
# CTest runs TEST_JOBS entries at a time: one more than cores by default. A
# third of the entries' time is spent waiting on a daemon, a server or a timer
# (their seconds less their CPU seconds in cmake/test-costs.txt), which leaves
# a core idle with as many entries as cores; one more fills it. Twice as many
# overloads the start of a run (timing tests failed at two a core on eight).
TEST_JOBS ?= $(shell echo $$(($(JOBS) + 1)))
test: build
	@scripts/host-paths record $(TEST_DIR)/host-paths.before
	@run_tmp=$$(mktemp -d /tmp/tamber-run.XXXXXX) && chmod 1777 $$run_tmp || exit 1; \
	  (cd $(TEST_DIR) && TMPDIR=$$run_tmp ctest --output-on-failure -j $(TEST_JOBS)); status=$$?; \
	  if [ $$status -ne 0 ]; then scripts/test-failures $(abspath $(TEST_DIR)); fi; \
	  left=$$(find $$run_tmp -mindepth 1 -maxdepth 1); \
	  if [ -n "$$left" ]; then \
	    echo "==== the tests left these in their temporary directory ===="; echo "$$left"; \
	    [ $$status -ne 0 ] || status=1; \
	  fi; \
	  rm -rf --one-file-system $$run_tmp; \
	  scripts/host-paths compare $(TEST_DIR)/host-paths.before || { [ $$status -ne 0 ] || status=1; }; \
	  exit $$status

release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The worker, the test controller and the stand-in engine only, in the release
# tree (the controller program is switched on there; the tests stay off).
run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF \
	      -DTMBR_BUILD_TEST_CONTROLLER=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tamber-worker tamber-test-controller tamber-test-engine
	@bash scripts/run-worker $(RELEASE_DIR)/tamber-worker $(RELEASE_DIR)/tamber-test-controller \
	      $(RELEASE_DIR)/tests/support/test_engine/tamber-test-engine

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF -DTMBR_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# Every fuzz target (or those in FUZZ_TARGETS) for FUZZ_SECONDS each, FUZZ_JOBS
# at a time, with clang 19, libFuzzer, ASan and UBSan, and then once more with
# inputs up to FUZZ_MAX_LEN bytes (1 MiB) for FUZZ_LARGE_SECONDS (60). New
# corpus entries go to build/fuzz/corpus, findings to build/fuzz/findings.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 2
FUZZ_TARGETS ?=
fuzz: deps
	@bash scripts/install-fuzz-deps
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTMBR_SANITIZE=ON -DTMBR_FUZZ=ON -DTMBR_BUILD_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(or $(addprefix fuzz_,$(FUZZ_TARGETS)),fuzzers)
	@bash scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

clean:
	rm -rf build
