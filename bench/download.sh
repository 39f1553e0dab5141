#!/usr/bin/env bash
# Download throughput of the worker's ranged downloader (SHA-256 computed as
# the parts land) against aria2c (-x8 -s8 -k64M) and curl, all fetching the
# same file from nginx on loopback. Prints throughput, CPU seconds per GB,
# peak RSS and the ratio to aria2c (median of the runs).
#
#   bench/download.sh [size-in-bytes] [runs]        defaults: 4 GiB, 3 runs
#
# BENCH_BINARY may name an already built bench_download_bench; otherwise
# `make bench` builds it. WORK_DIR (default: a fresh directory under
# /var/tmp) holds the served file, the downloads and nginx's state.
set -euo pipefail

SIZE=${1:-$((4 * 1024 * 1024 * 1024))}
RUNS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

need_packages=()
command -v aria2c > /dev/null || need_packages+=(aria2)
[ -x /usr/sbin/nginx ] || need_packages+=(nginx-light)
if [ ${#need_packages[@]} -gt 0 ]; then
    echo "installing ${need_packages[*]}" >&2
    apt-get install -y --no-install-recommends "${need_packages[@]}" > /dev/null
fi

BENCH_BINARY=${BENCH_BINARY:-}
if [ -z "$BENCH_BINARY" ]; then
    make -C "$ROOT" bench JOBS="${JOBS:-2}" > /dev/null
    BENCH_BINARY=$ROOT/build/bench/bench_download_bench
fi

WORK_DIR=${WORK_DIR:-$(mktemp -d /var/tmp/tmbr-download-bench.XXXXXX)}
mkdir -p "$WORK_DIR/out"
# shellcheck source=bench/nginx-loopback.sh
. "$ROOT/bench/nginx-loopback.sh"
cleanup() {
    stop_nginx
    rm -rf "$WORK_DIR"
}
trap cleanup EXIT
serve_random_file "$WORK_DIR" "$SIZE"
DEST=$WORK_DIR/out/model.bin

# One timed run: elapsed, user and system seconds, peak RSS in KiB.
timed() {
    rm -f "$DEST" "$WORK_DIR/out/.model.bin.tmbr-parts"
    sync
    /usr/bin/time -f '%e %U %S %M' -o "$WORK_DIR/time" "$@" > "$WORK_DIR/output" 2>&1 || {
        cat "$WORK_DIR/output" >&2
        return 1
    }
    if grep -q 'ERROR OCCURRED' "$WORK_DIR/output"; then
        cat "$WORK_DIR/output" >&2
        return 1
    fi
    cat "$WORK_DIR/time"
}

declare -A RESULT
measure() {
    local name=$1
    shift
    local lines=()
    for _ in $(seq "$RUNS"); do
        lines+=("$(timed "$@")")
        if [ "$name" != worker ] && [ "$name" != ranged ]; then
            [ "$(stat -c %s "$DEST")" = "$SIZE" ] || { echo "$name: wrong size" >&2; return 1; }
        fi
    done
    RESULT[$name]=$(printf '%s\n' "${lines[@]}" | python3 -c '
import statistics, sys
size = int(sys.argv[1])
runs = [list(map(float, line.split())) for line in sys.stdin if line.strip()]
elapsed = statistics.median(r[0] for r in runs)
cpu = statistics.median((r[1] + r[2]) / (size / 1e9) for r in runs)
rss = max(r[3] for r in runs) / 1024
print(f"{size / elapsed / 1e6:.0f} {cpu:.2f} {rss:.1f} {elapsed:.2f}")
' "$SIZE")
}

echo "downloading $SIZE bytes, $RUNS runs each" >&2
# With 8 connection slots a file of more than 8 parts of 64 MiB goes as one
# stream; with one slot per 64 MiB it goes as parallel ranged parts.
RANGED_SLOTS=$(( (SIZE + 67108863) / 67108864 ))
export TMBR_BENCH_URL=$URL TMBR_BENCH_SIZE=$SIZE TMBR_BENCH_DEST=$DEST TMBR_BENCH_SHA256=$DIGEST TMBR_BENCH_RUNS=1
TMBR_BENCH_CONNECTIONS=8 measure worker "$BENCH_BINARY" --benchmark_min_time=0
TMBR_BENCH_CONNECTIONS=$RANGED_SLOTS measure ranged "$BENCH_BINARY" --benchmark_min_time=0
measure aria2c aria2c "${ARIA2C_OPTIONS[@]}" -d "$WORK_DIR/out" -o model.bin "$URL"
measure curl curl -sS -o "$DEST" "$URL"

read -r ARIA_MBPS _ <<< "${RESULT[aria2c]}"
printf '%-8s %12s %12s %12s %10s %14s\n' tool "MB/s" "CPU s/GB" "peak RSS MiB" "median s" "vs aria2c"
for name in worker ranged aria2c curl; do
    read -r mbps cpu rss elapsed <<< "${RESULT[$name]}"
    ratio=$(python3 -c "print(f'{$mbps / $ARIA_MBPS:.2f}')")
    printf '%-8s %12s %12s %12s %10s %14s\n' "$name" "$mbps" "$cpu" "$rss" "$elapsed" "$ratio"
done
echo "worker: 8 slots; ranged: $RANGED_SLOTS slots; both verified the SHA-256 $DIGEST on every run" >&2
