// Who besides root and the worker's user may write a folder: the one answer,
// from the folder's mode bits or, where it has one, its access ACL (the
// "system.posix_acl_access" attribute read from its descriptor and decoded
// as the kernel documents it). The path judgement (node/path_trust.hpp) and
// the checks of the folders the worker's own files lie in ask it alike.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamber_worker::core {

// Who besides root and the worker's user may write a folder.
struct OtherWriters {
    // E.g. "is writable by others", "gives uid 65534 write through its ACL".
    std::string why;
    // The command that takes that write away, e.g. "chmod o-w /srv/cache".
    std::string fix;
    // The entry's owner is neither root nor the worker's user ("is owned by
    // uid 65534", "chown root /srv/cache"): whoever else writes it is not
    // asked, since its owner may change that too.
    bool owner = false;
};

// The one answer to "who else can write here" for the folder held by `fd`
// (any descriptor of it, O_PATH too) whose status is `status`: the group
// (when it is not root's) and others by the mode bits, or, when the folder
// has an access ACL, every entry of it: a named user other than root and
// `worker`, a named group other than root's, the owning group when it is not
// root's, or others, whose permissions after the mask include write. An ACL
// that cannot be read or decoded counts as one that lets others write. The
// owner is not looked at (the caller judges it); nor is the sticky bit. A
// negative `fd`: the mode bits alone.
[[nodiscard]] std::optional<OtherWriters> others_may_write(int fd, const struct stat& status, uid_t worker,
                                                           const std::string& shown);

// The same decision from the bytes of a "system.posix_acl_access" attribute
// (version 2: a 4-byte header, then 8-byte entries {tag, permissions, id},
// little-endian). Malformed bytes are a writer.
[[nodiscard]] std::optional<OtherWriters> access_acl_writers(std::string_view acl, const struct stat& status,
                                                             uid_t worker, const std::string& shown);

// The one judgement of an entry the worker trusts, a folder on the path to
// what it uses as much as a file it reads (the manifest, the ids, the
// identity, the worker state, the let-in memories): owned by root or
// `worker`, and writable by no one else (`others_may_write`, the ACL of the
// entry held by `fd` included). A link is judged by its owner alone (its mode
// means nothing); in a sticky folder others may add names but change only
// their own, so its writers do not count. Nothing when it may be trusted.
[[nodiscard]] std::optional<OtherWriters> judge_trusted_entry(int fd, const struct stat& status, uid_t worker,
                                                              const std::string& shown);

}  // namespace tamber_worker::core
