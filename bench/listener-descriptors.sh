#!/usr/bin/env bash
# The data gateway's descriptors, memory and the controller's answers under a
# long connection flood. Other processes open connections that stay silent
# (then, second run, send one byte) from 5,000 loopback addresses and hold
# them open, as fast as they can, against the gateway at its shipped limits
# (256 let in, 512 on their way in); meanwhile the controller's address sends
# a data-token request on a new connection every 50 ms. Prints the most open
# descriptors of the gateway's process against its bound, its resident
# memory, and the controller's p50/p99 (overall and in the flood's first
# second), then the same per second. The listener accepts a connection only
# once it has sent data: the silent flood's connections stay in the kernel,
# and those it hands over after its deferral (about a second) are closed at
# once. The figures of a run are kept in bench/listener-descriptors.txt.
#
#   bench/listener-descriptors.sh [seconds]      (default 60)
#
# TEST_BINARY names the gateway test executable, an optimised one without
# sanitizers (default build/bench-tests/test_gateway):
#   CC=clang-19 CXX=clang++-19 cmake -S . -B build/bench-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_SHARED_CORE=ON
#   cmake --build build/bench-tests --target test_gateway
# FLOOD_PROCESSES (default 3), FLOOD_THREADS (6 each) and FLOOD_KEPT (300
# held open by each thread) set the flood; TASKSET (say "taskset -c 0,1")
# pins the whole run, and FLOOD_CPUS (say 2-7) moves the flood's processes
# to other cores than the gateway's. FLOOD_KINDS (default "0 1") picks the
# runs: 0 the silent flood, 1 the one-byte flood.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TEST_BINARY=${TEST_BINARY:-$ROOT/build/bench-tests/test_gateway}
export TMBR_FLOOD_SECONDS=${1:-60} TMBR_FLOOD_PROCESSES=${FLOOD_PROCESSES:-3} \
    TMBR_FLOOD_THREADS=${FLOOD_THREADS:-6} TMBR_FLOOD_KEPT=${FLOOD_KEPT:-300}
if [ -n "${FLOOD_CPUS:-}" ]; then export TMBR_CHURN_CPUS=$FLOOD_CPUS; fi
# The flood holds thousands of connections in each process.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
for one_byte in ${FLOOD_KINDS:-0 1}; do
    TMBR_FLOOD_ONE_BYTE=$one_byte ${TASKSET:-} "$TEST_BINARY" --gtest_also_run_disabled_tests \
        --gtest_filter='DescriptorFloodFigures.DISABLED_Flood' | grep -E "^(flood|descriptors|memory|controller|phases):|^  [0-9]+s:"
done
