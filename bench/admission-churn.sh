#!/usr/bin/env bash
# Admission under churn. Other processes open connections that send nothing,
# as fast as they can, from 5,000 loopback addresses in 20 /24 networks,
# against the data gateway (256 let in) and the model transfer listener (64
# let in) of this build, while three kinds of client send a credentialed
# request 200 ms after their TLS handshake (gateway) or 50 ms after
# connecting (transfer listener): clients from addresses never let in (a new
# address each time, in networks of their own), a client let in before the
# churn, and the controller's address let in before the listener restarted.
# Prints the churn rate and how many requests of each were answered; then,
# with "memory", the gateway's resident memory idle, at the end of a flood
# and every ten seconds for a minute after it. The figures of a run are kept
# in bench/admission-churn.txt.
#
#   bench/admission-churn.sh [seconds] [memory]      (default 20; the memory flood 60)
#
# TEST_BINARY names the gateway test executable, best an optimised one without
# sanitizers (default build/bench-tests/test_gateway):
#   CC=clang-19 CXX=clang++-19 cmake -S . -B build/bench-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_SHARED_CORE=ON
#   cmake --build build/bench-tests --target test_gateway
# CHURN_PROCESSES (default 3) and CHURN_THREADS (default 6 each) set the churn.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TEST_BINARY=${TEST_BINARY:-$ROOT/build/bench-tests/test_gateway}
export TMBR_CHURN_PROCESSES=${CHURN_PROCESSES:-3} TMBR_CHURN_THREADS=${CHURN_THREADS:-6}
TMBR_CHURN_SECONDS=${1:-20} "$TEST_BINARY" --gtest_also_run_disabled_tests \
    --gtest_filter='AdmissionChurnFigures.DISABLED_Targets' | grep -E '^(data gateway|model transfer):'
if [ "${2:-}" = memory ]; then
    TMBR_CHURN_SECONDS=60 "$TEST_BINARY" --gtest_also_run_disabled_tests \
        --gtest_filter='AdmissionChurnFigures.DISABLED_MemoryAfterFlood' | grep -E '^memory:'
fi
