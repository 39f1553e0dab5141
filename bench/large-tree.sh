#!/usr/bin/env bash
# The largest repository a walk admits, and one entry past it, on a mounted
# shared origin: how long the worker takes to answer a stage of each into a
# cache root and the models inventory after it, step by step (the origin's
# snapshot listing, the copy with its judgement and publish, the inventory of
# the cache and the origin, the removal of the copy). Every tree must be
# answered, or refused with a text that says it is too large, within 60 s.
#
#   bench/large-tree.sh
#
# The trees (made once, kept between runs when TMBR_BENCH_DIR names a folder):
#   models--bench--admitted  999,999 entries: refs/main, 1,000 small blobs,
#                            1,000 snapshot folders and 997,993 links into the
#                            blobs (../../../blobs/bNNNN)
#   models--bench--over      1,000,001 entries: the same with 2 links more
# The benchmark program is built in build/bench (a release build, as `make
# release` compiles, with the benchmarks on) and runs pinned to two
# processors (CPUS, default 2,3). TMBR_BENCH_DIR sets where the trees are made
# (default: a folder under /var/tmp, removed afterwards).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/build-bench.sh"
binary=${1:-$(bench_binary bench_large_tree)}
cpus=${CPUS:-2,3}

work=${TMBR_BENCH_DIR:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /var/tmp/tamber-large-tree.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/origin/hub"

made=$(date +%s)
"$here/make-large-tree.py" "$work/origin/hub" models--bench--admitted 999999
"$here/make-large-tree.py" "$work/origin/hub" models--bench--over 1000001
echo "trees ready in $(( $(date +%s) - made )) s (999,999 and 1,000,001 entries)"

sync
load_before=$(cut -d' ' -f1 /proc/loadavg)
TMBR_BENCH_DIR="$work" TMBR_BENCH_REPOS=models--bench--admitted,models--bench--over SPDLOG_LEVEL=warn \
  taskset -c "$cpus" "$binary" --benchmark_format=json > "$work/report.json" 2> "$work/bench.log" || {
  cat "$work/bench.log" >&2
  exit 1
}
load_after=$(cut -d' ' -f1 /proc/loadavg)

python3 - "$work/report.json" "$load_before" "$load_after" "$cpus" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
print(f"pinned to processors {sys.argv[4]}; load average {sys.argv[2]} before, {sys.argv[3]} after")
print(f"{'step':18}{'tree':26}{'seconds':>9}{'peak RSS MiB':>14}  answer")
totals = {}
failed = False
for run in runs:
    step, tree = run["name"].split("/")[:2]
    seconds = run["real_time"]
    answer = run.get("label", "")
    print(f"{step:18}{tree:26}{seconds:9.2f}{run.get('peak_rss_mib', 0):14.0f}  {answer}")
    if step != "removal":
        totals[tree] = totals.get(tree, 0.0) + seconds
    answered = answer.startswith("answered")
    too_large = "more than" in answer or "too large" in answer or "too many" in answer
    if not answered and not too_large:
        failed = True
for tree, seconds in totals.items():
    verdict = "within" if seconds <= 60 else "PAST"
    print(f"stage answer (listing + copy + inventory) of {tree}: {seconds:.2f} s, {verdict} 60 s")
    failed = failed or seconds > 60
sys.exit(1 if failed else 0)
PY
