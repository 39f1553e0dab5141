#!/usr/bin/env bash
# Four root workers released together against every shape of entry another
# user can put at the lock's names, in every place the lock's folders may be
# (a host's /run, a 1777 /run with and without another user's folder at the
# lock folder's name, a /run/lock others may rename in), many trials each:
# the long run of the test suite's race, which keeps to a few trials to stay
# fast. Runs inside a private mount namespace, as root; prints the test's
# verdict and the time taken.
#
#   bench/node-lock-race.sh [trials]   (default 200)
#
# TEST_BINARY may name an already built test_node; otherwise it is built in
# build/test.
set -euo pipefail

trials=${1:-200}
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${TEST_BINARY:-$root/build/test/test_node}
if [[ -z ${TEST_BINARY:-} ]]; then
    cmake --build "$root/build/test" -j "${JOBS:-3}" --target test_node
fi
start=$(date +%s.%N)
TMBR_LOCK_RACE_TRIALS=$trials "$binary" --gtest_filter='ForeignLockEntriesRace.*'
end=$(date +%s.%N)
printf 'trials per entry and place: %s, seconds: %.1f\n' "$trials" "$(echo "$end - $start" | bc)"
