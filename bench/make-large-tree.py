#!/usr/bin/env python3
"""Makes a repository of exactly ENTRIES entries in the hub folder HUB, for the
benchmarks of large trees (bench/large-tree.sh, bench/sigterm-phases.sh):
refs/main, 1,000 small blobs, 1,000 snapshot folders and links into the blobs
(../../../blobs/bNNNN) for the rest. A tree made before (its ".NAME.made"
mark beside it) is kept.

    bench/make-large-tree.py HUB NAME ENTRIES
"""
import os
import sys

REVISION = "0123456789abcdef0123456789abcdef01234567"
BLOBS, FOLDERS = 1000, 1000


def make(hub, name, entries):
    repo = os.path.join(hub, name)
    done = os.path.join(hub, f".{name}.made")
    if os.path.exists(done):
        return
    # refs, refs/main, blobs, snapshots, snapshots/<revision>: 5 entries.
    links = entries - 5 - BLOBS - FOLDERS
    os.makedirs(f"{repo}/refs", exist_ok=True)
    with open(f"{repo}/refs/main", "w") as out:
        out.write(REVISION)
    os.makedirs(f"{repo}/blobs", exist_ok=True)
    for b in range(BLOBS):
        with open(f"{repo}/blobs/b{b:04}", "w") as out:
            out.write(f"blob {b}\n")
    snapshot = f"{repo}/snapshots/{REVISION}"
    for d in range(FOLDERS):
        os.makedirs(f"{snapshot}/d{d:04}", exist_ok=True)
    for link in range(links):
        path = f"{snapshot}/d{link % FOLDERS:04}/f{link:07}"
        if not os.path.islink(path):
            os.symlink(f"../../../blobs/b{link % BLOBS:04}", path)
    count = sum(len(dirs) + len(files) for _, dirs, files in os.walk(repo))
    assert count == entries, (name, count)
    open(done, "w").close()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    make(sys.argv[1], sys.argv[2], int(sys.argv[3]))
