// Whose an entry of a cache folder is.
//
// In a folder others may write (a sticky 1777 hub, a shared origin), a name
// holds whatever its last writer put there. An entry is the worker's only
// when the worker's user owns it, or, on a file system that maps root to
// another user (an NFS export that squashes root), the user the worker's own
// new files get there. A marker file or a name never makes another user's
// entry the worker's.
//
// What was judged is named by its identity (device and inode): a step that
// acts later (a removal, a publish) checks that the name still holds that
// same entry.
#pragma once

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace tamber_worker::cache {

struct EntryIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    [[nodiscard]] static EntryIdentity of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
    bool operator==(const EntryIdentity&) const = default;
};

// The owner the worker's own new entries get in the folder `folder` (a
// descriptor): the worker's user, or the user an export squashes it to.
[[nodiscard]] uid_t workers_uid_in(int folder);

// The entry (status read without following a link) is the worker's: owned by
// the worker's user or by `workers_uid` (from `workers_uid_in`).
[[nodiscard]] bool owned_by_worker(const struct stat& status, uid_t workers_uid);

// Whether the entry of the folder `folder` whose status (read without
// following a link) is `status` is the worker's: `owned_by_worker` with the
// owner the worker's files get on the folder's file system, learnt once per
// file system (learning it makes and removes a file there).
[[nodiscard]] bool workers_entry_in(int folder, const struct stat& status);

// "uid 65534 (nobody)", or "uid N" for a user without a name, for messages.
[[nodiscard]] std::string owner_text(uid_t uid);

}  // namespace tamber_worker::cache
