// How the model import reaches a folder it reads from or removes in: a tree
// only root or the worker's user can change is read and removed by the
// worker itself, as before; a tree another user can change is reached only
// with that user's rights.
//
// For such a tree a small child process is forked that takes the user's
// uid, gid and groups, opens the tree's folder by its path with those rights
// (and checks it is the folder that was judged), and from then on opens or
// removes entries beneath it one component at a time, never following a
// link. Opened files come back over a Unix socket (SCM_RIGHTS); removals are
// the child's own. A file swapped for a link to a root-only file, or a
// sub-folder swapped for a link to a host folder, then reaches only what
// that user could reach already: it is refused or fails with EACCES.
//
// Every read, hash, copy and removal of an import source and of the units
// cmd:delete_model_folder_units removes passes through `TreeAccess`.
//
// The user whose rights the child holds may signal it (SIGSTOP): no wait for
// its answer is open-ended. Each lasts at most `kOwnerAnswerLimit`, and ends
// early on the operation's stop or the worker's shutdown; then the child is
// killed (SIGKILL ends a stopped process too) and every later request fails
// at once, with `TreeAccess::unanswered` saying why.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

// The user a tree is read with when root cannot vouch for it and no other
// user owns it (a root-owned folder others may write): the unprivileged one.
inline constexpr uid_t kUnprivilegedUid = 65534;

// A tree, or the path to it, that someone besides root and the worker's user
// can change.
struct ForeignTree {
    // The user whose rights reach it: the owner of the first entry found that
    // others can change, or `kUnprivilegedUid` when that entry is root's.
    uid_t owner = kUnprivilegedUid;
    // Which entry and why, for the reason the probe gives.
    std::string why;

    bool operator==(const ForeignTree&) const = default;
};

// Whether someone besides root and the worker's user can change the entry at
// `path` with status `status` (not followed): its owner, a write bit for a
// group other than root's or for others (but on a sticky folder, whose
// entries are judged by their owners), or an ACL that lets other users or
// groups write (`node::others_may_write`). Nothing when only root or the
// worker's user can.
[[nodiscard]] std::optional<ForeignTree> judge_source_entry(const fs::path& path, const struct stat& status);

// The same for every folder from `/` down to `dir` (itself included), as
// `node::open_judged_folder` judges them.
[[nodiscard]] std::optional<ForeignTree> judge_source_path(const fs::path& dir);


// Whether the folder `path` (status `status`, not followed) lets someone
// besides root and the worker's user add entries while its own entries stay
// root's: a sticky folder others may write. Each entry of it is judged by its
// owner when read, but the tree it lies in is no longer root's alone: it is
// neither linked nor moved, and what is removed of it is removed beneath held
// descriptors.
[[nodiscard]] std::optional<ForeignTree> judge_added_to(const fs::path& path, const struct stat& status);

// The users besides root and the worker's user who could have chosen a path:
// made or changed the link that leads to it, or any entry on the way to it or
// the file itself. A file is read only with the rights of each of them.
struct PathChoosers {
    std::set<uid_t> users;
    // The first found, for the reasons given.
    std::optional<ForeignTree> first;

    [[nodiscard]] bool empty() const { return users.empty(); }
    void add(const std::optional<ForeignTree>& entry);
    void add(const PathChoosers& other);
    // "uid 65534" or "each of uids 65533, 65534".
    [[nodiscard]] std::string users_text() const;

    bool operator==(const PathChoosers&) const = default;
};

// A path resolved entry by entry.
struct ChosenPath {
    // Absolute, no link left in it.
    fs::path path;
    // Its status (not a link).
    struct stat status {};
    PathChoosers choosers;
};

// Who could have chosen the paths of one source. Every folder from `/` down
// is judged once (by its status not followed, its mode and ACL from its own
// O_PATH descriptor) and remembered.
class PathJudge {
public:
    // `base`: who could have chosen the path to the source itself (its own
    // `resolve`), added to every file's.
    explicit PathJudge(PathChoosers base = {}) : base_(std::move(base)) {}

    // `resolve_chosen_path`: walks `path` (absolute) from `/` one entry at a
    // time, each judged before a link is followed; a link adds its owner and
    // the folders it lies in, then its target is walked the same way (at most
    // 40 links). The entry reached is judged with the folders above it.
    // Errors: the errno of a step.
    [[nodiscard]] std::expected<ChosenPath, int> resolve(const fs::path& path);
    // The file `file` (absolute, no link in it) whose own judgement
    // (`judge_source_entry`) is `own`: its folders from `/` down and itself.
    [[nodiscard]] PathChoosers file(const fs::path& file, const std::optional<ForeignTree>& own);
    // The folders from `/` down to `dir` (absolute, no link in it), itself included.
    [[nodiscard]] const PathChoosers& folder(const fs::path& dir);

private:
    PathChoosers base_;
    std::map<fs::path, PathChoosers> folders_;
};

// How long the child holding a user's rights may leave a request (or its
// start) unanswered before it is ended.
inline constexpr std::chrono::milliseconds kOwnerAnswerLimit = std::chrono::seconds(10);

// What ends a wait for the child besides its answer: the operation's stop
// (its cancel, the awaiting task's end), looked at every tenth of a second;
// the worker's shutdown always ends it. `limit` is the time without an answer.
struct OwnerWait {
    std::function<bool()> stopped;
    std::chrono::milliseconds limit = kOwnerAnswerLimit;
};

// One user's rights in a tree: a child process as that user, beneath the
// tree's folder. One request at a time; the child ends with the handle.
class OwnerChild;

class TreeAccess {
public:
    // The worker itself, by path: for trees only root or it can change.
    [[nodiscard]] static std::shared_ptr<const TreeAccess> worker();
    // The user `owner`'s rights beneath the folder `base`, which must still be
    // the folder `identity` (device, inode) judged before. Error: the errno.
    // Every wait for that user's child is bounded by `wait`; a child that
    // leaves its start unanswered is ended, and the access returned fails
    // every request (`unanswered`).
    [[nodiscard]] static std::expected<std::shared_ptr<const TreeAccess>, std::string> as_owner(
        const fs::path& base, uid_t owner, const struct stat& identity, OwnerWait wait = {});
    // The same for a folder whose identity is read now.
    [[nodiscard]] static std::expected<std::shared_ptr<const TreeAccess>, std::string> as_owner(const fs::path& base,
                                                                                               uid_t owner,
                                                                                               OwnerWait wait = {});
    // The rights of each of `accesses` at once: a file is opened with each,
    // and only when every one of them opens it and all reach the same file
    // (device, inode; else ESTALE) is it handed on. Nothing is removed with it.
    [[nodiscard]] static std::shared_ptr<const TreeAccess> each_of(
        std::vector<std::shared_ptr<const TreeAccess>> accesses, std::string users_text);

    ~TreeAccess();
    TreeAccess(const TreeAccess&) = delete;
    TreeAccess& operator=(const TreeAccess&) = delete;

    // Reached with another user's rights.
    [[nodiscard]] bool foreign() const { return child_ != nullptr || !each_.empty(); }
    // Once a wait for that user's child (or for any of several users'
    // children) ran out (errors ETIMEDOUT) or was stopped (ECANCELED) and the
    // child was ended: the text naming the folder and that its owner's process
    // did not answer. Every request fails since.
    [[nodiscard]] std::optional<std::string> unanswered() const;
    // `unanswered()` when the child was ended, else the system's text of `error`.
    [[nodiscard]] std::string error_text(int error) const;
    // " with the rights of uid 65534" (or of each of several); empty for the
    // worker's own: for the reasons given when an open fails.
    [[nodiscard]] std::string rights_text() const;
    // That user; the worker's own user otherwise.
    [[nodiscard]] uid_t user() const { return user_; }

    // Opens the entry `path` (absolute; with another user's rights it must be
    // the base or lie beneath it) with `flags` as for open(2). The worker
    // itself follows links as open(2) does; another user's access never
    // follows one (ELOOP) nor leaves the base (EXDEV). The status of what
    // several users opened is read as a source's reads are (source_reads.hpp),
    // ending on `stopped` too.
    [[nodiscard]] std::expected<util::UniqueFd, int> open(const fs::path& path, int flags,
                                                          const std::function<bool()>& stopped = {}) const;
    // Removes the entry `path`: a file or link, or (`folder`) an empty folder.
    // The base itself is removed as a folder only while its name still holds
    // the folder judged.
    [[nodiscard]] std::expected<void, int> remove(const fs::path& path, bool folder) const;

private:
    TreeAccess() = default;

    std::unique_ptr<OwnerChild> child_;
    std::vector<std::shared_ptr<const TreeAccess>> each_;
    std::string users_text_;
    fs::path base_;
    struct stat base_identity_ {};
    uid_t user_ = 0;
};

}  // namespace tamber_worker::model_import
