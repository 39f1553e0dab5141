#!/usr/bin/env bash
# How soon the worker ends on SIGTERM during the probe of a large model
# folder: a real worker, pinned to two processors (CPUS, default 2,3), is
# asked to probe (cmd:probe_model_folder) a folder of 1,100,110 entries (110
# folders of 10,000 names of one small file each), which it refuses once the
# probe has read past the entry bound of 1,000,000; it is sent SIGTERM once
# per run, each run at another delay after the command. Each run prints the
# milliseconds from the signal to the process's end and its exit status; a
# worker still running 30 s after the signal is killed and counted as such.
# The target is 2 s.
#
#   bench/sigterm-probe.sh [delay-seconds...]
#
# Without delays, a first run probes the folder to its answer and the delays
# are then spread over that time (a tenth, a third, a half, four fifths of
# it) and one just after the answer.
#
# NICE sets the worker's niceness (default 0): on a host whose other work
# shares the two processors, a negative one gives them to the worker first.
#
# Everything runs on a private host (its own mount and network namespaces,
# loopback only, see scripts/private-host). BENCH_DIR, WORKER, CONTROLLER,
# TMBR_BENCH_DIR and KEEP_LOGS: see bench/worker-run.sh.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DELAYS=("$@")
CPUS=${CPUS:-2,3}
FOLDERS=110
LINKS=10000

# shellcheck source=bench/worker-run.sh
. "$ROOT/bench/worker-run.sh"
enter_private_host "$0" "${DELAYS[@]}"

# From here on inside the private host.
open_work_dir tmbr-sigterm-probe

FOLDER=$WORK_DIR/probe/many
made=$(date +%s)
python3 - "$FOLDER" "$FOLDERS" "$LINKS" << 'EOF_PY'
import os, sys
folder, folders, links = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
done = f"{folder}.made-{folders}x{links}"
if not os.path.exists(done):
    os.makedirs(folder, exist_ok=True)
    for d in range(folders):
        sub = os.path.join(folder, f"d{d:03}")
        os.makedirs(sub, exist_ok=True)
        # One file per folder and links to it: a file takes at most 65,000
        # names on ext4.
        weights = os.path.join(sub, "f00000.bin")
        if not os.path.exists(weights):
            with open(weights, "wb") as out:
                out.write(b"w" * 4096)
        for n in range(1, links):
            path = os.path.join(sub, f"f{n:05}.bin")
            if not os.path.exists(path):
                os.link(weights, path)
    open(done, "w").close()
EOF_PY
echo "folder ready in $(($(date +%s) - made)) s ($((FOLDERS * LINKS + FOLDERS)) entries)" >&2

python3 - "$FOLDER" > "$WORK_DIR/commands.json" << 'EOF_PY'
import json, sys
print(json.dumps([{"type": "cmd:probe_model_folder", "payload": {"path": sys.argv[1]}}]))
EOF_PY

# Starts a controller and a worker for one probe in the folder `state`;
# returns once the command was sent, its wall-clock milliseconds in SENT_MS.
start_probe() {
    local state=$1
    start_worker "$state" '{"image": "", "dataRoot": "/var/lib/tamber"}' TMBR_ENGINE_RUNTIME=docker || return 1
    wait_for_controller_line "$state" '-> (session.*cmd:probe_model_folder' 600 "$state: the command was not sent" ||
        return 1
    SENT_MS=$(now_ms)
}

answered() { grep -q 'worker:command_response' "$1/controller.log"; }

calibrate() {
    local state=$WORK_DIR/logs/calibration waited=0
    start_probe "$state"
    until answered "$state"; do
        [ "$waited" -lt 6000 ] || { echo "calibration: no answer" >&2; return 1; }
        sleep 0.01
        waited=$((waited + 1))
    done
    local took=$(($(now_ms) - SENT_MS))
    end_worker kill
    echo "$took"
    grep -A3 'worker:command_response' "$state/controller.log" | grep -m1 -E '"(error|message)"' >&2 || true
}

# One probe signalled `delay` seconds after the command was sent; prints
# "delay state milliseconds outcome".
signal_once() {
    local delay=$1 state=$WORK_DIR/logs/delay-$1
    start_probe "$state"
    sleep "$delay"
    local phase=probing
    answered "$state" && phase=answered
    terminate_worker
    end_worker kill
    echo "$delay $phase $EXIT_MS $EXIT_OUTCOME"
}

echo "SIGTERM during the probe of $((FOLDERS * LINKS + FOLDERS)) entries, pinned to processors $CPUS;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "${#DELAYS[@]}" -eq 0 ]; then
    took=$(calibrate)
    echo "calibration run: answered after $((took / 1000)).$((took % 1000 / 10)) s"
    mapfile -t DELAYS < <(python3 -c '
import sys
took = int(sys.argv[1]) / 1000
for share in (0.1, 0.33, 0.5, 0.8):
    print(f"{share * took:.2f}")
print(f"{took + 0.5:.2f}")
' "$took")
fi
printf '%-8s %-10s %8s  %s\n' "delay s" "state" "exit ms" "outcome"
worst=0
for delay in "${DELAYS[@]}"; do
    signal_once "$delay" > "$WORK_DIR/result"
    read -r d phase ms outcome < "$WORK_DIR/result"
    printf '%-8s %-10s %8s  %s\n' "$d" "$phase" "$ms" "$outcome"
    [ "$ms" -le "$worst" ] || worst=$ms
done
echo "slowest exit: $worst ms (target 2000 ms); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$worst" -le 2000 ]
