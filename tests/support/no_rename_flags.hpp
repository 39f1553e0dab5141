// A file system without the rename flags, for tests: in a forked child, a
// seccomp filter answers EINVAL to renameat2 with any flag (RENAME_NOREPLACE,
// RENAME_EXCHANGE, RENAME_WHITEOUT), as NFS mounts and FUSE file systems do,
// while plain renames go through.
#pragma once

#include <functional>
#include <string>

namespace tamber_worker::test_support {

// Installs the filter in the calling thread and every thread it starts
// later; false when the kernel refuses it.
bool refuse_rename_flags();

struct NoRenameFlagsRun {
    // The child ran with the filter installed.
    bool filtered = false;
    // What `body` returned ("" for success), or why the child failed.
    std::string report;
};

// Runs `body` in a forked child under the filter and returns its report; the
// child ends with the body (its threads with it).
NoRenameFlagsRun run_without_rename_flags(const std::function<std::string()>& body);

}  // namespace tamber_worker::test_support
