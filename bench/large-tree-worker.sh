#!/usr/bin/env bash
# The largest repositories a staging admits, answered by a whole worker: a
# real worker, pinned to two processors (CPUS, default 2,3), stages each tree
# from a mounted shared origin into an empty cache (cmd:stage_resources) and
# is then asked for its models inventory (cmd:pull_inventory). Printed per
# tree: the seconds from the command to its answer, when each phase of the
# copy began (its phase lines, logged at debug level by
# tamber_worker::cache::copy) and how long the answer took after the publish,
# the answer, and whether the inventory lists the model on the primary disk
# (and whether it says it is truncated).
#
#   bench/large-tree-worker.sh [tree...]
#
# The trees (bench/make-large-tree.py; refs/main, 1,000 blobs, 1,000
# snapshot folders, links for the rest):
#   admitted  999,999 entries: staged and answered within 60 s
#   exact     1,000,000 entries: the bound itself: staged and listed
#   over      1,000,001 entries: refused, with a reason that says so
# Without arguments all three, in that order.
#
# NICE sets the worker's niceness (default 0): on a host whose other work
# shares the two processors, a negative one gives them to the worker first.
#
# Everything runs on a private host (its own mount and network namespaces,
# loopback only, see scripts/private-host). BENCH_DIR, WORKER, CONTROLLER,
# TMBR_BENCH_DIR and KEEP_LOGS: see bench/worker-run.sh.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TREES=("$@")
[ "${#TREES[@]}" -gt 0 ] || TREES=(admitted exact over)
CPUS=${CPUS:-2,3}

# shellcheck source=bench/worker-run.sh
. "$ROOT/bench/worker-run.sh"
enter_private_host "$0" "${TREES[@]}"

# From here on inside the private host.
open_work_dir tmbr-large-tree-worker

entries_of() {
    case $1 in
        admitted) echo 999999 ;;
        exact) echo 1000000 ;;
        over) echo 1000001 ;;
        *) echo "unknown tree $1 (admitted, exact, over)" >&2; return 1 ;;
    esac
}

made=$(date +%s)
# Each tree in an origin of its own: the worker's inventory lists the origin
# it is given, and only the tree staged is to be read there.
for tree in "${TREES[@]}"; do
    mkdir -p "$WORK_DIR/origin-$tree/hub"
    "$ROOT/bench/make-large-tree.py" "$WORK_DIR/origin-$tree/hub" "models--bench--$tree" "$(entries_of "$tree")"
done
echo "trees ready in $(($(date +%s) - made)) s" >&2

REVISION=0123456789abcdef0123456789abcdef01234567

# report.py CONTROLLER_LOG WORKER_LOG TREE: the answer's seconds, the phases
# and the inventory of one run.
cat > "$WORK_DIR/report.py" << 'EOF_PY'
import json, re, sys
from datetime import datetime, timezone
controller, worker, tree = sys.argv[1:4]
model = f"bench/{tree}"
lines = open(controller, errors="replace").read().splitlines()
stamp = re.compile(r"^(\d+\.\d+) (.*)$")
sent, answers, current = {}, [], None
for line in lines:
    match = stamp.match(line)
    if not match:
        if current is not None:
            current[2].append(line)
        continue
    at, text = float(match.group(1)), match.group(2)
    current = None
    command = re.search(r"-> \(session \d+\) (cmd:\w+) \(requestId ([^)]*)\)", text)
    if command:
        sent[command.group(2)] = (command.group(1), at)
    elif "worker:command_response:" in text:
        current = [at, text, []]
        answers.append(current)
replies = {}
for at, _, body in answers:
    try:
        payload = json.loads("\n".join(body))
    except ValueError:
        continue
    request = payload.get("requestId", "")
    if request in sent:
        command, began = sent[request]
        replies[command] = (at - began, payload, began)
phases = []
for line in open(worker, errors="replace"):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get("target") != "tamber_worker::cache::copy":
        continue
    message = event.get("fields", {}).get("message", "")
    if message.startswith(("judging", "copying", "carrying", "moving", "removing", "published")):
        when = datetime.strptime(event["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
        phases.append((message, when.timestamp()))
stage = replies.get("cmd:stage_resources")
if stage is None:
    print(f"{tree}: no answer to the staging")
    sys.exit(1)
seconds, payload, _ = stage
error = payload.get("error")
answer = "staged" if not error else json.dumps(error)[:300]
print(f"{tree}: answered in {seconds:.2f} s: {answer}")
if phases:
    # The controller's clock is the monotonic one; the worker's lines carry
    # wall-clock time: the phases are shown relative to the first of them.
    first = phases[0][1]
    for message, at in phases:
        print(f"  +{at - first:6.2f} s  {message}")
inventory = replies.get("cmd:pull_inventory")
if inventory is None:
    print("  inventory: no answer")
    sys.exit(1)
models = (inventory[1].get("data") or {}).get("models", {})
listed = [entry for entry in models.get("models", []) if entry.get("hfRepo") == model]
disks = ",".join(sorted(entry.get("disk", "?") for entry in listed)) or "not listed"
print(f"  inventory answered in {inventory[0]:.2f} s: {model}: {disks}; "
      f"{len(models.get('models', []))} entries, truncated {models.get('truncated')}")
EOF_PY

run_tree() {
    local tree=$1 state=$WORK_DIR/logs/$1
    python3 - "$tree" "$REVISION" > "$WORK_DIR/commands.json" << 'EOF_PY'
import json, sys
tree, revision = sys.argv[1:3]
model = {"hfRepo": f"bench/{tree}", "source": "huggingface", "downloadable": True, "revision": revision}
print(json.dumps([
    {"type": "cmd:stage_resources",
     "payload": {"model": model, "targetStorage": "primary", "operationId": f"op-{tree}"}},
    {"type": "cmd:pull_inventory", "payload": {"kinds": ["models"]}},
]))
EOF_PY
    start_worker "$state" \
        "$(printf '{"image": "", "dataRoot": "/var/lib/tamber", "sharedOrigin": {"kind": "path", "hostPath": "%s"}}' \
            "$WORK_DIR/origin-$tree")" SPDLOG_LEVEL=info,tamber_worker::cache::copy=debug
    wait_for_controller_line "$state" "all scripted commands answered" 3000 "$tree: the commands were not answered" ||
        true
    end_worker term
    python3 "$WORK_DIR/report.py" "$state/controller.log" "$state/worker.log" "$tree" || true
}

echo "a whole worker pinned to processors $CPUS, niceness $NICE; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for tree in "${TREES[@]}"; do
    run_tree "$tree"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
