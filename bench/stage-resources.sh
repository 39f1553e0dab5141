#!/usr/bin/env bash
# The whole staging of a one-file model, end to end, against aria2c: the real
# worker answers cmd:stage_resources from the test controller for a model whose
# source plan names one file served by nginx on loopback (download, SHA-256 as
# it lands, publishing, verification of the whole model, markers), and aria2c
# (-x8 -s8 -k64M) downloads the same file alone. The command is timed from the
# moment the controller sends it to the moment its answer arrives, by the
# controller's own clock stamps (a reader stamping its lines stamps them late on
# a loaded machine); the worker writes into a cache folder on the same file
# system aria2c writes to. Reported: median, best and worst of each, the ratios
# of the medians and of the bests, and the load average before and after.
#
#   bench/stage-resources.sh [size-in-bytes] [runs]    defaults: 2 GiB, 3 runs
#
# Everything runs on a private host (its own mount and network namespaces,
# loopback only, see scripts/private-host). BENCH_DIR may name a release tree
# holding tamber-worker and tamber-test-controller; otherwise build/bench is
# configured with the test controller and built. WORK_DIR (default: a fresh
# directory under /var/tmp) holds the served file, the downloads and the
# logs. KEEP_LOGS=1 keeps it. WORKER_PREFIX runs the worker under a tool
# ("strace -f -c -o FILE", "perf record -g -o FILE --").
set -euo pipefail

SIZE=${1:-$((2 * 1024 * 1024 * 1024))}
RUNS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ "${TMBR_BENCH_PRIVATE_HOST:-}" != 1 ]; then
    "$ROOT/scripts/install-deps"
    if [ -z "${BENCH_DIR:-}" ]; then
        BENCH_DIR=$ROOT/build/bench
        cmake -S "$ROOT" -B "$BENCH_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF \
            -DTMBR_BUILD_BENCH=ON -DTMBR_BUILD_TEST_CONTROLLER=ON > /dev/null
        cmake --build "$BENCH_DIR" -j "${JOBS:-2}" --target tamber-worker tamber-test-controller > /dev/null
    fi
    flags=(--mount --net)
    [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
    export BENCH_DIR TMBR_BENCH_PRIVATE_HOST=1
    exec unshare "${flags[@]}" -- "$ROOT/scripts/private-host" "$0" "$SIZE" "$RUNS"
fi

# From here on inside the private host.
WORKER=$BENCH_DIR/tamber-worker
CONTROLLER=$BENCH_DIR/tamber-test-controller
WORK_DIR=${WORK_DIR:-$(mktemp -d /var/tmp/tmbr-stage-bench.XXXXXX)}
mkdir -p "$WORK_DIR/out"
# shellcheck source=bench/nginx-loopback.sh
. "$ROOT/bench/nginx-loopback.sh"
# shellcheck source=bench/test-controller.sh
. "$ROOT/bench/test-controller.sh"
WORKER_PID=
CONTROLLER_PID=
# The worker leads a process group of its own (with the tool it may run under).
stop_worker() {
    if [ -n "$WORKER_PID" ]; then
        kill -TERM -- "-$WORKER_PID" 2> /dev/null || true
        wait "$WORKER_PID" 2> /dev/null || true
        WORKER_PID=
    fi
}
cleanup() {
    stop_worker
    stop_pid "$CONTROLLER_PID"
    stop_nginx
    if [ "${KEEP_LOGS:-}" = 1 ]; then echo "logs kept in $WORK_DIR" >&2; else rm -rf "$WORK_DIR"; fi
}
trap cleanup EXIT
serve_random_file "$WORK_DIR" "$SIZE"

# The stage command: one planned file from nginx, with its weights manifest
# (whose root hash is the SHA-256 of "path\nsha256\nsize\n").
REVISION=5d0c1c0ffee5d0c1c0ffee5d0c1c0ffee5d0c1c0
python3 - "$SIZE" "$DIGEST" "$URL" "$REVISION" > "$WORK_DIR/commands.json" << 'PY'
import hashlib, json, sys
size, digest, url, revision = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
name = "model.safetensors"
root = hashlib.sha256(f"{name}\n{digest}\n{size}\n".encode()).hexdigest()
manifest = {"version": 1, "files": [{"path": name, "sha256": digest, "size": size}],
            "total_size": size, "root_sha256": root}
model = {"hfRepo": "bench/one-file", "source": "huggingface", "downloadable": True, "revision": revision,
         "manifest": manifest}
plan = {"files": [{"relPath": name, "sizeBytes": size, "integrity": {"algorithm": "sha256", "digest": digest},
                   "sources": [{"kind": "upstream", "url": url}]}]}
print(json.dumps([{"type": "cmd:stage_resources",
                   "payload": {"model": model, "sourcePlan": plan, "targetStorage": "primary",
                               "operationId": "op-bench"}}]))
PY

# One staging by a fresh worker against a fresh controller; prints the
# seconds from the command to its answer and the worker's CPU seconds.
stage_once() {
    local run=$1
    local state=$WORK_DIR/run-$run
    rm -rf "$WORK_DIR/cache" /etc/tamber/* /var/lib/tamber/* /run/tamber
    mkdir -p "$WORK_DIR/cache" "$state"
    sync
    start_test_controller "$state" || return 1
    (
        export_staging_worker_env "$state"
        # A session of its own, so that a tool it runs under goes with it.
        # shellcheck disable=SC2086
        exec setsid ${WORKER_PREFIX:-} "$WORKER" run
    ) 2> "$state/worker.log" &
    WORKER_PID=$!
    local waited=0
    until grep -q 'all scripted commands answered' "$state/controller.log"; do
        if ! kill -0 "$WORKER_PID" 2> /dev/null || [ "$waited" -gt 6000 ]; then
            echo "run $run: no answer; worker log:" >&2
            tail -20 "$state/worker.log" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    local cpu
    cpu=$(awk '{ printf "%.2f", ($14 + $15) / '"$(getconf CLK_TCK)"' }' "/proc/$WORKER_PID/stat")
    stop_worker
    stop_pid "$CONTROLLER_PID"
    CONTROLLER_PID=
    python3 - "$state/controller.log" "$cpu" << 'PY'
import json, re, sys
lines = open(sys.argv[1]).read().splitlines()
sent = next(float(l.split()[0]) for l in lines if "-> (session" in l and "cmd:stage_resources" in l)
at = next(i for i, l in enumerate(lines) if "worker:command_response" in l)
answer = "\n".join(re.sub(r"^\d+\.\d+ ", "", l) for l in lines[at + 1:])
answer = answer[:answer.index("\n}") + 2] if "\n}" in answer else answer
if not json.loads(answer).get("success"):
    sys.exit("the worker did not stage the model: " + answer)
# The first activity that says the weights are being verified splits the
# command into the transfer (download, digest, publishing) and the rest.
verifying = next(float(l.split()[0]) for l in lines if '"detail":"verifying weights"' in l)
print(f"{float(lines[at].split()[0]) - sent:.3f} {sys.argv[2]} {verifying - sent:.3f}")
PY
}

aria2c_once() {
    rm -f "$WORK_DIR/out/model.bin"
    sync
    local started ended
    started=$(date +%s.%N)
    aria2c "${ARIA2C_OPTIONS[@]}" -d "$WORK_DIR/out" -o model.bin "$URL" > /dev/null
    ended=$(date +%s.%N)
    [ "$(stat -c %s "$WORK_DIR/out/model.bin")" = "$SIZE" ] || { echo "aria2c: wrong size" >&2; return 1; }
    python3 -c "print(f'{$ended - $started:.3f}')"
}

echo "staging $SIZE bytes, $RUNS runs each, alternating; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
ARIA=()
STAGE=()
CPU=()
TRANSFER=()
for run in $(seq "$RUNS"); do
    ARIA+=("$(aria2c_once)")
    stage_once "$run" > "$WORK_DIR/staged"
    read -r seconds cpu transfer < "$WORK_DIR/staged"
    STAGE+=("$seconds")
    CPU+=("$cpu")
    TRANSFER+=("$transfer")
    echo "run $run: aria2c ${ARIA[-1]} s, stage_resources $seconds s (transfer $transfer s, worker CPU $cpu s)" >&2
done
python3 - "$SIZE" "${ARIA[*]}" "${STAGE[*]}" "${CPU[*]}" "${TRANSFER[*]}" << 'PY'
import statistics, sys
size = int(sys.argv[1])
aria, stage, cpu, transfer = ([float(x) for x in arg.split()] for arg in sys.argv[2:6])
def row(name, values):
    median = statistics.median(values)
    return f"{name:<16} {median:9.2f} {min(values):7.2f} {max(values):7.2f} {size / median / 1e6:9.0f}"
print(f"{'':<16} {'median s':>9} {'min':>7} {'max':>7} {'MB/s':>9}")
print(row("aria2c -x8", aria))
print(row("stage_resources", stage))
print(row("  transfer", transfer))
print(row("  verification", [s - t for s, t in zip(stage, transfer)]))
print(f"stage_resources / aria2c: medians {statistics.median(stage) / statistics.median(aria):.2f}, "
      f"best of each {min(stage) / min(aria):.2f}; worker CPU {statistics.median(cpu) / (size / 1e9):.2f} s per GB")
PY
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
