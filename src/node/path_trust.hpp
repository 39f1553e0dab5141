// Whether only root (or the worker's user) can change the path to a folder the
// worker writes into: every folder from `/` down to it owned by root or the
// worker's user and writable by nobody else (no group but root's, not others),
// unless it is sticky. In a sticky folder others may add names but change
// only their own, so the next entry on the path must itself be root's or the
// worker's, which the walk checks of every entry anyway. This is the check of
// OpenSSH's StrictModes and of systemd's "unsafe path transition".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tamber_worker::node {

// The first entry on a path that someone other than root or the worker's
// user can change.
struct UntrustedFolder {
    // The folder (or link) as reached, links along the way resolved.
    std::string folder;
    // False when the entry's status could not be read (nor judged).
    bool status_known = false;
    uid_t owner = 0;
    gid_t group = 0;
    // Permission bits with the sticky, setuid and setgid bits.
    mode_t mode = 0;
    // Who besides root and the worker's user can change it.
    std::string why;
    // The command that makes it safe, e.g. "chmod o-w /srv/cache".
    std::string fix;

    // One line naming the folder, its owner and mode, why and the fix.
    [[nodiscard]] std::string text() const;
    bool operator==(const UntrustedFolder&) const = default;
};

// The judgement of one entry on the path (a folder or a link) from the
// status of its opened descriptor. Pure: the walk below hands it what it
// opened.
[[nodiscard]] std::optional<UntrustedFolder> judge_path_entry(const std::string& entry, const struct stat& status,
                                                              uid_t worker);

// Walks `path` from `/` one entry at a time by descriptor (O_PATH|O_NOFOLLOW),
// resolving links as the kernel would (a link is judged as an entry of its
// folder, then its target is walked; at most 40 links) and judges every
// entry reached. The part of the path that does not exist yet, or lies below
// something that is not a folder, is not judged: the worker makes it.
// Nothing when the whole path is safe. A relative `path` is taken from the
// current folder.
[[nodiscard]] std::optional<UntrustedFolder> path_trust_problem(const std::filesystem::path& path,
                                                                uid_t worker = ::geteuid());

}  // namespace tamber_worker::node
