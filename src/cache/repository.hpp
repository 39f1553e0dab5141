// A repository of a cache's hub, opened once and held: the one way the
// worker acts on a repository it writes (accepts as staged, touches, repairs,
// deletes files of, carries from, removes).
//
// In a hub others may write, the name `hub/models--org--name` holds whatever
// its last writer put there. So the repository is opened from the hub's
// descriptor without following a link, and its owner is read from the
// descriptor that was opened: another user's folder at the name is refused
// with a text naming it and its owner, a link is refused (never followed),
// and neither is entered, accepted, touched, repaired, carried or removed.
// Every step after that works relative to the descriptor held, so what it
// acts on is the folder that was judged, whatever the name holds later.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cache/copy_errors.hpp"
#include "cache/entry_owner.hpp"
#include "cache/tree_removal.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {


// Why a repository was not opened.
struct RepositoryRefusal {
    enum class Kind {
        // Another user's entry: left as it is.
        Foreign,
        // A link or anything but a folder under the name.
        NotFolder,
        // The name or the hub could not be read.
        Unreadable,
    };
    Kind kind = Kind::Unreadable;
    std::string text;
    // Why it could not be read (Unreadable only).
    std::error_code error;
};

// What deleting the files of a GGUF quantisation group did.
struct GroupRemoval {
    // Bytes of the files and blobs removed.
    std::uint64_t freed = 0;
    // Weight files (or links to them) removed.
    std::size_t files = 0;
};

class Repository {
public:
    // The repository `name` of the hub folder `hub` (a descriptor the caller
    // holds; `hub_path` is its path, for messages). None when the name is free.
    [[nodiscard]] static std::expected<std::optional<Repository>, RepositoryRefusal> open(
        int hub, std::string_view name, const std::filesystem::path& hub_path);
    // The same from the hub folder at `hub_path`, opened without following
    // its last component; an absent hub holds no repository.
    [[nodiscard]] static std::expected<std::optional<Repository>, RepositoryRefusal> open(
        const std::filesystem::path& hub_path, std::string_view name);

    // The repository folder at `repo_dir` (hub/models--org--name): its hub
    // opened without following, then `open` above.
    [[nodiscard]] static std::expected<std::optional<Repository>, RepositoryRefusal> open_dir(
        const std::filesystem::path& repo_dir);
    // Makes the repository folder `name` in the hub at `hub_path` when the
    // name is free, then opens it: what already lies there is judged as
    // `open` judges it, another user's folder never taken as made.
    [[nodiscard]] static std::expected<Repository, RepositoryRefusal> make(const std::filesystem::path& hub_path,
                                                                           std::string_view name);

    Repository(Repository&&) noexcept = default;
    Repository& operator=(Repository&&) noexcept = default;

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] int hub_fd() const { return hub_.get(); }
    [[nodiscard]] const EntryIdentity& identity() const { return identity_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    // hub/name, for messages only.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // The revision refs/main names, else the first ref by bytes; none when
    // that ref is missing, not a plain file or not a revision text (no other
    // ref is tried). Links in refs are never followed.
    [[nodiscard]] std::optional<std::string> revision() const;
    // snapshots/<revision> is a folder (not a link).
    [[nodiscard]] bool has_snapshot(std::string_view revision) const;
    // The resolved revision has its snapshot folder.
    [[nodiscard]] bool has_resolved_snapshot() const;
    // The names of its real snapshot folders (links left out), in listing order.
    [[nodiscard]] std::vector<std::string> snapshot_names() const;
    // Its ownership marker lies beside it and is the worker's
    // (`workers_marker_at`): with the folder judged at opening, the one
    // answer to whether the repository is the worker's own.
    [[nodiscard]] bool marked() const;
    // The hub's name still holds this folder.
    [[nodiscard]] bool still_named() const;

    // Marks it as just used: access and modification time now (whole
    // seconds), set on the descriptor; errors ignored.
    void touch() const;
    // Writes its ownership marker whole, beside it.
    [[nodiscard]] std::expected<void, std::string> write_marker(std::string_view record) const;
    // Removes its ownership marker when it is the worker's; absent is no
    // error, another user's entry under the name is left there, other errors
    // ignored.
    void remove_marker() const;

    // Once a snapshot folder was removed: when the resolved revision has no
    // snapshot any more, refs/main is pointed (written whole) at the real
    // snapshot folder modified last, or removed when none is left. refs is
    // entered without following a link. Error: refs could not be made,
    // entered or written.
    [[nodiscard]] std::expected<void, std::error_code> repair_main_ref() const;
    // Removes the snapshot folder of `revision` with everything below it.
    [[nodiscard]] std::expected<void, CopyError> remove_snapshot(std::string_view revision) const;
    // Removes, in every snapshot, the GGUF weight files of the group `key`
    // (a `gguf_shard_base_name`; projectors left out) and the blobs only
    // they referenced; folders left empty go too. Links to folders are never
    // walked. Error: "cached_files_delete_failed: {}".
    [[nodiscard]] std::expected<GroupRemoval, std::string> remove_gguf_group(std::string_view key) const;

    // Opens `relative` (a path below the folder) in one step beneath it:
    // links are followed only while they stay inside the repository (a
    // snapshot's links into blobs/), an absolute link or one that leaves is
    // refused with EXDEV. `flags` as for open(2); O_CLOEXEC is added. Error:
    // the errno (EAGAIN when renames elsewhere kept resolving it).
    [[nodiscard]] std::expected<util::UniqueFd, std::error_code> open_beneath(std::string_view relative,
                                                                              int flags) const;
    // The status of what `relative` leads to beneath the folder (links
    // followed as `open_beneath` follows them, or not at all with
    // `follow` false); none when absent or leading out.
    [[nodiscard]] std::optional<struct stat> status_beneath(std::string_view relative, bool follow = true) const;
    // A path that reaches the held folder through this process's descriptor
    // table (/proc/self/fd/N), for code that takes a path: whatever the hub's
    // name holds later, it names the folder that was judged. Valid while the
    // handle lives.
    [[nodiscard]] std::filesystem::path held_path() const;

    // A descriptor of the folder, for a reader that carries from it.
    [[nodiscard]] util::UniqueFd carry() const;
    // Removes the folder with everything below it, when the name still holds
    // it; its markers stay. `area`: the staging area the caller holds for
    // this hub, through which the folder is removed; none: the area of the
    // root whose hub the path names, judged from `/` now. An area of another
    // hub is never used (the folder is then removed beside itself).
    [[nodiscard]] std::expected<RemovedTree, CopyError> remove(const StagingArea* area = nullptr) const;

private:
    Repository(util::UniqueFd hub, util::UniqueFd fd, EntryIdentity identity, std::string name,
               std::filesystem::path path)
        : hub_(std::move(hub)), fd_(std::move(fd)), identity_(identity), name_(std::move(name)), path_(std::move(path)) {}

    util::UniqueFd hub_;
    util::UniqueFd fd_;
    EntryIdentity identity_;
    std::string name_;
    std::filesystem::path path_;
};

}  // namespace tamber_worker::cache
