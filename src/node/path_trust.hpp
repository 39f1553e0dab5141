// Whether only root (or the worker's user) can change the path to a folder the
// worker writes into: every folder from `/` down to it owned by root or the
// worker's user and writable by nobody else (no group but root's, not others,
// and no entry of an access ACL but root's and the worker's), unless it is
// sticky. In a sticky folder others may add names but change
// only their own, so the next entry on the path must itself be root's or the
// worker's, which the walk checks of every entry anyway. This is the check of
// OpenSSH's StrictModes and of systemd's "unsafe path transition".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/folder_writers.hpp"
#include "util/unique_fd.hpp"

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
    // Not a question of who may change it: the entry is missing, is not a
    // folder, or cannot be made.
    bool unusable = false;
    // The entry is not there (and was not to be made).
    bool missing = false;

    // One line naming the folder, its owner and mode, why and the fix.
    [[nodiscard]] std::string text() const;
    bool operator==(const UntrustedFolder&) const = default;
};

// Who else may write a folder: the one answer, shared with the folders of
// the worker's own files.
using core::OtherWriters;
using core::access_acl_writers;
using core::others_may_write;

// The judgement of one entry on the path (a folder or a link) from the
// status of its opened descriptor, by the mode bits alone (no ACL read).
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

// A folder opened and judged from `/` down: the descriptor is the folder
// judged, and nothing reopens it by name.
struct JudgedFolder {
    // O_RDONLY|O_DIRECTORY.
    util::UniqueFd fd;
    // Where it was reached (links resolved), for messages only.
    std::filesystem::path path;
};

enum class MakeMissing { No, Yes };

// Whether the folder reached last may be one others write: its owner, and
// every entry on the path to it, are judged all the same. For a folder whose
// every entry is judged on its own when used (a cache's hub).
enum class LastFolder { Judged, OthersMayWrite };

// Opens `path` from `/` one entry at a time by descriptor, links resolved as
// the kernel does (each link judged as an entry of its folder, at most 40),
// and judges every entry opened as `path_trust_problem` does, the ACLs
// included (`others_may_write`). With MakeMissing::Yes what is missing is
// made (mode 0755) with mkdirat beneath the held, judged folder, then opened
// and judged as well. A missing folder (MakeMissing::No), one that cannot be
// made, or an entry that is not a folder is an UntrustedFolder too, with why
// and the fix. A relative `path` is taken from the current folder. With
// LastFolder::OthersMayWrite the folder reached last may be one others write
// (its owner and the path to it judged all the same).
[[nodiscard]] std::expected<JudgedFolder, UntrustedFolder> open_judged_folder(const std::filesystem::path& path,
                                                                             MakeMissing make,
                                                                             uid_t worker = ::geteuid(),
                                                                             LastFolder last = LastFolder::Judged);

// The same one step down from a judged folder: `name` is one plain entry
// name (a link there is judged and followed as above).
[[nodiscard]] std::expected<JudgedFolder, UntrustedFolder> open_judged_child(
    const JudgedFolder& parent, std::string_view name, MakeMissing make, uid_t worker = ::geteuid(),
    LastFolder last = LastFolder::Judged);

}  // namespace tamber_worker::node
