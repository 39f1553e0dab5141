#!/usr/bin/env bash
# How soon a start of the worker logs its first line and answers on its
# health endpoint. Each of RUNS starts (default 10) is a worker that is not
# enrolled, on a private host (scripts/private-host: empty /etc/tamber,
# /var/lib/tamber and /run, loopback only): it waits for a controller on the
# LAN, its health endpoint answering "awaiting_enrollment". A run prints the
# milliseconds from just before the worker's exec to its first line on
# standard error, to the first answer of its health endpoint (asked every
# 2 ms) and to the line with the executable's digest ("-": none within 10 s);
# then the worker is stopped with SIGTERM. The target: the first line and the health endpoint
# within 150 ms of the start.
#
#   bench/start-time.sh [runs]
#
# WORKER names the worker; by default build/bench is configured like the
# other benchmarks and its tamber-worker built (JOBS compile jobs, default 2).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${1:-10}
PORT=18601

if [ "${TMBR_BENCH_PRIVATE_HOST:-}" != 1 ]; then
    if [ -z "${WORKER:-}" ]; then
        cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF \
            -DTMBR_BUILD_BENCH=ON > /dev/null
        cmake --build "$ROOT/build/bench" -j "${JOBS:-2}" --target tamber-worker > /dev/null
        WORKER=$ROOT/build/bench/tamber-worker
    fi
    flags=(--mount --net)
    [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
    export WORKER TMBR_BENCH_PRIVATE_HOST=1
    exec unshare "${flags[@]}" -- "$ROOT/scripts/private-host" "$0" "$RUNS"
fi

# From here on inside the private host. One Python process starts each worker
# and watches it, so the timing costs no process starts of its own.
exec python3 - "$WORKER" "$RUNS" "$PORT" << 'EOF_PY'
import os, select, signal, socket, subprocess, sys, time

worker, runs, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def health_answers():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as connection:
            connection.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return connection.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def clear(folder):
    for name in os.listdir(folder):
        subprocess.run(["rm", "-rf", os.path.join(folder, name)], check=True)

print(f"worker: {worker} ({os.stat(worker).st_size} bytes)")
print(f"{'run':<4} {'first line ms':>14} {'health ms':>10} {'digest ms':>10}")
for run in range(1, runs + 1):
    clear("/etc/tamber"); clear("/var/lib/tamber")
    env = dict(os.environ, HOME="/var/lib/tamber", TMBR_WORKER_HEALTH_PORT=str(port), NODE_ID="bench-node")
    start = time.monotonic()
    process = subprocess.Popen([worker, "run"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    first = health = digest = None
    text = b""
    deadline = start + 10
    while time.monotonic() < deadline and (first is None or health is None or digest is None):
        ready, _, _ = select.select([process.stderr], [], [], 0.002)
        if ready:
            chunk = os.read(process.stderr.fileno(), 65536)
            if chunk and first is None:
                first = time.monotonic()
            text += chunk
            if digest is None and b"executable digest" in text:
                digest = time.monotonic()
        if health is None and health_answers():
            health = time.monotonic()
    process.send_signal(signal.SIGTERM)
    process.communicate(timeout=30)
    ms = lambda at: "-" if at is None else f"{(at - start) * 1000:.0f}"
    print(f"{run:<4} {ms(first):>14} {ms(health):>10} {ms(digest):>10}", flush=True)
EOF_PY
