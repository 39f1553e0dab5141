#!/usr/bin/env bash
# How soon the worker ends on SIGTERM at every phase of a large staging: a
# real worker, pinned to two processors (CPUS, default 2,3), stages a
# repository of 990,000 snapshot links (bench/make-large-tree.py: 992,005
# entries, 1,000 blobs) from a mounted shared origin into an empty cache,
# and is sent SIGTERM once per run, each run at another delay after the
# command, so that the delays land in the origin's listing, the judgement of
# the source tree, the copy, the judgement of the written tree, the publish
# and what follows it. Each run prints the phase the worker was in (its last
# phase line, logged at debug level by tamber_worker::cache::copy; else the
# last activity the controller saw), the milliseconds from the signal to the
# process's end and its exit status; a worker still running 30 s after the
# signal is killed and counted as such. The target is 2 s at every phase.
#
#   bench/sigterm-phases.sh [delay-seconds...]
#
# Without delays, a first run stages the tree to its answer and times when
# each phase begins; the delays are then two in each phase of a second or
# more (at a third and at four fifths of it) and one just after the answer.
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
REPO=models--bench--sigterm
LINKS=990000

# shellcheck source=bench/worker-run.sh
. "$ROOT/bench/worker-run.sh"
enter_private_host "$0" "${DELAYS[@]}"

# From here on inside the private host.
open_work_dir tmbr-sigterm-bench
mkdir -p "$WORK_DIR/origin/hub"

made=$(date +%s)
"$ROOT/bench/make-large-tree.py" "$WORK_DIR/origin/hub" "$REPO" $((LINKS + 2005))
echo "tree ready in $(($(date +%s) - made)) s ($LINKS links)" >&2

REVISION=0123456789abcdef0123456789abcdef01234567
python3 - "$REVISION" > "$WORK_DIR/commands.json" << 'EOF_PY'
import json, sys
model = {"hfRepo": "bench/sigterm", "source": "huggingface", "downloadable": True, "revision": sys.argv[1]}
print(json.dumps([{"type": "cmd:stage_resources",
                   "payload": {"model": model, "targetStorage": "primary", "operationId": "op-sigterm"}}]))
EOF_PY

# phases.py WORKER_LOG CONTROLLER_LOG: the phase the logs were in (its last
# phase line; else the last activity the controller saw; else the listing of
# the origin; "answered" once the command was answered).
# phases.py WORKER_LOG CONTROLLER_LOG T0: each phase line's start, in seconds
# after T0 (wall-clock milliseconds).
cat > "$WORK_DIR/phases.py" << 'EOF_PY'
import json, sys
from datetime import datetime, timezone
names = {"judging the source tree": "judging the source tree", "copying the source tree": "copying",
         "carrying the other revisions": "publish: carrying", "judging the written tree": "judging the written tree",
         "removing a refused staging folder": "removing a refused staging",
         "moving the copy into the hub": "publish: rename",
         "removing the replaced repository": "publish: removing the old copy",
         "published": "after the publish"}
phase, seen = None, []
for line in open(sys.argv[1], errors="replace"):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    message = event.get("fields", {}).get("message", "")
    if event.get("target") == "tamber_worker::cache::copy" and message in names:
        phase = names[message]
        stamp = datetime.strptime(event["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
        seen.append((phase, stamp.timestamp()))
if len(sys.argv) > 3:
    for name, at in seen:
        print(f"{at - int(sys.argv[3]) / 1000:.2f} {name.replace(' ', '_')}")
    sys.exit(0)
controller = open(sys.argv[2], errors="replace").read()
if "worker:command_response" in controller:
    phase = "answered"
elif phase is None:
    details = [part.split('"')[0] for part in controller.split('"detail":"')[1:]]
    phase = f"activity: {details[-1]}" if details else "listing the origin"
print(phase.replace(" ", "_"))
EOF_PY

# Starts a controller and a worker for one staging in the folder `state`;
# returns once the command was sent, its wall-clock milliseconds in SENT_MS.
start_staging() {
    local state=$1
    start_worker "$state" \
        "$(printf '{"image": "", "dataRoot": "/var/lib/tamber", "sharedOrigin": {"kind": "path", "hostPath": "%s"}}' \
            "$WORK_DIR/origin")" SPDLOG_LEVEL=info,tamber_worker::cache::copy=debug || return 1
    wait_for_controller_line "$state" '-> (session.*cmd:stage_resources' 600 "$state: the command was not sent" ||
        return 1
    SENT_MS=$(now_ms)
}

# One staging run to its answer: prints when each phase began, in seconds
# after the command, and when the answer came.
calibrate() {
    local state=$WORK_DIR/logs/calibration answered
    start_staging "$state"
    wait_for_controller_line "$state" 'worker:command_response' 6000 "calibration: no answer" || return 1
    answered=$(now_ms)
    end_worker kill
    python3 "$WORK_DIR/phases.py" "$state/worker.log" "$state/controller.log" "$SENT_MS"
    echo "$(((answered - SENT_MS) / 1000)).$(((answered - SENT_MS) % 1000 / 10)) answered"
}

# One staging signalled `delay` seconds after the command was sent; prints
# "delay phase milliseconds outcome".
signal_once() {
    local delay=$1 state=$WORK_DIR/logs/delay-$1
    start_staging "$state"
    sleep "$delay"
    cp "$state/worker.log" "$state/worker-at-signal.log"
    cp "$state/controller.log" "$state/controller-at-signal.log"
    local phase
    terminate_worker
    end_worker kill
    phase=$(python3 "$WORK_DIR/phases.py" "$state/worker-at-signal.log" "$state/controller-at-signal.log")
    echo "$delay $phase $EXIT_MS $EXIT_OUTCOME"
}

echo "SIGTERM during a staging of $LINKS links, pinned to processors $CPUS; load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "${#DELAYS[@]}" -eq 0 ]; then
    calibrate > "$WORK_DIR/phases"
    echo "calibration run (seconds after the command at which each phase began):"
    sed 's/_/ /g; s/^/  /' "$WORK_DIR/phases"
    mapfile -t DELAYS < <(python3 -c '
import sys
rows = [line.split() for line in open(sys.argv[1])]
marks = [0.0] + [float(at) for at, _ in rows]
for begin, end in zip(marks, marks[1:]):
    if end - begin >= 1.0:
        for share in (0.33, 0.8):
            print(f"{begin + share * (end - begin):.1f}")
print(f"{marks[-1] + 0.5:.1f}")
' "$WORK_DIR/phases")
fi
printf '%-8s %-44s %8s  %s\n' "delay s" "phase at the signal" "exit ms" "outcome"
worst=0
for delay in "${DELAYS[@]}"; do
    signal_once "$delay" > "$WORK_DIR/result"
    read -r d phase ms outcome < "$WORK_DIR/result"
    printf '%-8s %-44s %8s  %s\n' "$d" "${phase//_/ }" "$ms" "$outcome"
    [ "$ms" -le "$worst" ] || worst=$ms
done
echo "slowest exit: $worst ms (target 2000 ms); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$worst" -le 2000 ]
