#!/usr/bin/env bash
# Admission under churn: 200 loopback addresses open connections that send
# nothing, as fast as they can, against the data gateway (256 let in) and
# the model transfer listener (64 let in) of this build, while a client that
# was let in before and clients never seen before (a new address each time)
# send their heads 200 ms after they connect. Prints the churn rate and how
# many requests of each client were answered. The figures of a run are kept
# in bench/admission-churn.txt.
#
#   bench/admission-churn.sh [seconds]      (default 20)
#
# TEST_BINARY names the gateway test executable (default build/test/test_gateway,
# as `make test` builds it); CHURN_THREADS (default 8) the churning threads.
# Run it as root: the listeners' tests run in a private namespace like the suite.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TEST_BINARY=${TEST_BINARY:-$ROOT/build/test/test_gateway}
TMBR_CHURN_SECONDS=${1:-20} TMBR_CHURN_THREADS=${CHURN_THREADS:-8} \
    "$TEST_BINARY" --gtest_also_run_disabled_tests --gtest_filter='ListenerAdmission.DISABLED_ChurnFigures' \
    | grep -E '^(data gateway|model transfer):'
