#!/usr/bin/env bash
# A repository of 100,000 small files (FILES; 100 folders, 1 KiB each, plain
# files in its snapshot) staged whole from the shared origin: over the
# worker's NFS client from nfs-ganesha (started by tests/support/run-nfs-ganesha,
# in mount namespaces of its own, on loopback), and from the export's folder
# read as a mounted origin, into the same kind of cache. Prints both times,
# the load average and their ratio; target: NFS at most 3x the mounted copy.
# Needs root (the server). Release build in build/bench, pinned to two
# processors (CPUS, default 2,3).
#
#   bench/nfs-small-files.sh
# TMBR_BENCH_DIR sets where the export and the copies go (default: a folder
# under /var/tmp, removed afterwards). On a tmpfs there, flushes cost nothing
# and the mounted copy only its own work: the hard case for the ratio.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/build-bench.sh"
binary=${1:-$(bench_binary bench_nfs_small_files)}
files=${FILES:-100000}
cpus=${CPUS:-2,3}
nfs_port=38071
mount_port=38072

work=${TMBR_BENCH_DIR:-}
if [ -z "$work" ]; then work=$(mktemp -d /var/tmp/tamber-nfs-small.XXXXXX); fi
server="$work/server"
cleanup() {
  bash "$root/tests/support/run-nfs-ganesha" stop "$server" || true
  if [ -z "${TMBR_BENCH_DIR:-}" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$server" "$work/local"
bash "$root/tests/support/run-nfs-ganesha" start "$server" "$nfs_port" "$mount_port"
export_dir="$server/export"
repo=models--bench--small-files

python3 - "$export_dir/hub/$repo" "$files" <<'PY'
import os, sys
repo, files = sys.argv[1], int(sys.argv[2])
revision = "0123456789abcdef0123456789abcdef01234567"
done = f"{repo}.made-{files}"
if not os.path.exists(done):
    os.makedirs(f"{repo}/refs", exist_ok=True)
    with open(f"{repo}/refs/main", "w") as out:
        out.write(revision)
    for index in range(files):
        folder = f"{repo}/snapshots/{revision}/d{index % 100:02}"
        os.makedirs(folder, exist_ok=True)
        with open(f"{folder}/f{index:06}.bin", "wb") as out:
            out.write(index.to_bytes(8, "little") * 128)
    open(done, "w").close()
PY
for _ in $(seq 1 100); do
  if nfs-ls "nfs://127.0.0.1$export_dir?nfsport=$nfs_port&mountport=$mount_port" > /dev/null 2>&1; then break; fi
  sleep 0.1
done

sync
load_before=$(cut -d' ' -f1 /proc/loadavg)
TMBR_BENCH_NFS_HOST=127.0.0.1 TMBR_BENCH_NFS_EXPORT="$export_dir" TMBR_BENCH_NFS_PORT=$nfs_port \
TMBR_BENCH_NFS_MOUNT_PORT=$mount_port TMBR_BENCH_LOCAL_DIR="$work/local" TMBR_BENCH_REPO=$repo SPDLOG_LEVEL=warn \
  taskset -c "$cpus" "$binary" --benchmark_format=json > "$work/report.json" 2> "$work/bench.log" || {
  cat "$work/bench.log" >&2
  exit 1
}
load_after=$(cut -d' ' -f1 /proc/loadavg)
python3 - "$work/report.json" "$files" "$load_before" "$load_after" "$cpus" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
files = int(sys.argv[2])
mounted = runs["MountedWholeRepository/iterations:1/real_time"]["real_time"]
nfs = runs["NfsWholeRepository/iterations:1/real_time"]["real_time"]
print(f"{files} files of 1 KiB, pinned to processors {sys.argv[5]}; load average {sys.argv[3]} before, {sys.argv[4]} after")
print(f"mounted origin:  {mounted:8.2f} s")
print(f"NFS origin:      {nfs:8.2f} s   peak RSS {runs['NfsWholeRepository/iterations:1/real_time'].get('peak_rss_mib', 0):.0f} MiB")
print(f"ratio NFS / mounted: {nfs / mounted:.2f} (target <= 3.00)")
PY
