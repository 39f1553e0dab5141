#!/usr/bin/env bash
# Admission whose protection has a budget, at the listeners' shipped limits
# (data gateway 256 let in, model transfer 64), against churn (each connection
# sends one byte, then nothing) made by other processes as fast as they can, in four shapes:
#   insiders  1,000 addresses (four /24s) let in once each with the scrape
#             token (gateway) or a transfer grant, before the listener restarts
#             from its memory file, then churning from those addresses;
#   thin200   200 /24s spread over 8 /16s;
#   thin2000  2,000 /24s spread over 8 /16s;
#   neighbours 5,000 addresses in 20 /24s (127.0.1.x to 127.0.20.x), the new
#             clients below from the unused addresses of those /24s (.251 to
#             .254), as behind a NAT of the flooding networks.
# Meanwhile clients never seen before (a new address each time, in /16
# 127.0; see neighbours) send their request 200 ms after the TLS handshake
# (gateway) or 50 ms after connecting (transfer listener), and so does the controller's address
# (a peer's on the transfer listener), let in before the restart. Then one
# grant's node holds 300 keep-alive connections on the transfer listener
# while other peers ask for files. The figures of a run are kept in
# bench/admission-budget.txt.
#
#   bench/admission-budget.sh [seconds]      (default 15 per shape)
#
# TEST_BINARY names the gateway test executable, best an optimised one
# without sanitizers (default build/bench-tests/test_gateway; `make release`
# leaves the tests out):
#   CC=clang-19 CXX=clang++-19 cmake -S . -B build/bench-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_SHARED_CORE=ON
#   cmake --build build/bench-tests -j 3 --target test_gateway
# SHAPES (default "insiders thin200 thin2000 neighbours") picks the shapes.
# CHURN_PROCESSES (default 3) and CHURN_THREADS (default 6 each) set the churn;
# CPUS (e.g. 0-1) pins the whole run to those cores with taskset, and
# CHURN_CPUS (e.g. 2-7) moves the churning processes to other cores.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TEST_BINARY=${TEST_BINARY:-$ROOT/build/bench-tests/test_gateway}
export TMBR_CHURN_PROCESSES=${CHURN_PROCESSES:-3} TMBR_CHURN_THREADS=${CHURN_THREADS:-6}
export TMBR_CHURN_SECONDS=${1:-15}
if [ -n "${SHAPES:-}" ]; then export TMBR_BUDGET_SHAPES=$SHAPES; fi
if [ -n "${CHURN_CPUS:-}" ]; then export TMBR_CHURN_CPUS=$CHURN_CPUS; fi
PIN=()
if [ -n "${CPUS:-}" ]; then PIN=(taskset -c "$CPUS"); fi
"${PIN[@]}" "$TEST_BINARY" --gtest_also_run_disabled_tests \
    --gtest_filter='AdmissionBudgetFigures.DISABLED_Churns:AdmissionBudgetFigures.DISABLED_OneGrantHolder' |
    grep -E '^(data gateway|model transfer)'
