/*
 * Merges a new repository copy into the folder of the old one by renames between two held
 * descriptors, never renaming the repository folder itself. A read-only pass, `judge`, walks the
 * folders both copies share and can refuse while nothing has moved. `Merge` then walks the same
 * pairs, moves entries in, and collects in a shared list of `Leftover` the names that only the old
 * copy had or that had to step aside. `replace_in_place` removes those names after the whole merge
 * has succeeded. Both passes pair entries through sorted listings and use `others_may_write` to
 * decide whether a folder may be entered.
 */
#include "cache/in_place_replace.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/copy_support.hpp"
#include "cache/entry_owner.hpp"
#include "cache/staging_tree.hpp"
#include "cache/tree_removal.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

namespace {

using copy_detail::context_error;
using copy_detail::last_system_error;
using util::UniqueFd;

// Deeper trees are refused: no repository is laid out this deep.
constexpr int kDepthLimit = 64;
// Within a repository folder, `refs` names what readers resolve: it goes last.
constexpr std::string_view kRefsName = "refs";

struct Entry {
    std::string name;
    // Taken from the entry itself, not from what it points to: a link to a folder is false here,
    // so it is moved as a link and never descended into.
    bool folder = false;
};

// The entries of the held folder `fd`, none followed; sorted by name.
std::expected<std::vector<Entry>, CopyError> entries_of(int fd, const std::filesystem::path& shown) {
    // Opening "." gives the listing its own read position and a descriptor that `closedir` can
    // close, so the caller's `fd` stays open and can be listed again from the start.
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        const auto error = last_system_error();
        // On success `fdopendir` owns the descriptor; only when it fails must it be closed here.
        // The error is read first because `close` may overwrite errno.
        if (listing >= 0) ::close(listing);
        return std::unexpected(context_error(fmt::format("read {}", shown.string()), error));
    }
    std::vector<Entry> entries;
    std::optional<std::error_code> failed;
    for (;;) {
        // `readdir` returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            if (errno != 0) failed = last_system_error();
            break;
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished between the listing and this call is treated as never listed;
            // any other error fails the whole listing.
            if (errno == ENOENT) continue;
            failed = last_system_error();
            break;
        }
        entries.push_back({name, S_ISDIR(status.st_mode)});
    }
    ::closedir(dir);
    if (failed) return std::unexpected(context_error(fmt::format("read {}", shown.string()), *failed));
    std::ranges::sort(entries, {}, &Entry::name);
    return entries;
}

// Binary search, so `entries` must be in the name order `entries_of` returns. The pointer leads
// into that vector and is valid only while the vector lives unchanged; null means the name is
// absent.
const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
    const auto at = std::ranges::lower_bound(entries, name, {}, &Entry::name);
    return at != entries.end() && at->name == name ? &*at : nullptr;
}

std::expected<UniqueFd, CopyError> open_folder(int parent, const std::string& name, const std::filesystem::path& shown) {
    // With O_NOFOLLOW and O_DIRECTORY, a link or a file put at the name since the listing makes
    // the open fail instead of leading the merge elsewhere.
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(context_error(fmt::format("open {}", shown.string()), last_system_error()));
    return fd;
}

// Only `judge` builds this refusal, before the first rename, which is what makes the promise about
// the copy there true. Failures during the merge are reported as plain errors instead.
CopyError refused(const std::filesystem::path& display, const std::string& why) {
    return CopyError::refusal(fmt::format(
        "refusing to replace {} in place on a file system without rename flags: {}; the copy there keeps serving",
        display.string(), why));
}

// The repository folder `into` may be written by the worker alone, and the
// folders merged into it lie within the depth a walk goes. A folder below it
// that others may write is never merged into: it steps aside whole.
std::expected<void, CopyError> judge(int from, int into, const std::filesystem::path& shown,
                                     const std::filesystem::path& display, int depth) {
    // The repository itself is depth 0, so a shared folder at depth 64 still passes and one at
    // depth 65 is refused.
    if (depth > kDepthLimit) return std::unexpected(refused(display, fmt::format("{} is too deep", shown.string())));
    if (auto why = others_may_write(into)) {
        if (depth == 0) return std::unexpected(refused(display, fmt::format("{} {}", shown.string(), *why)));
        // Success without descending: the merge will not enter this folder either, so nothing
        // below it needs judging.
        return {};
    }
    auto theirs = entries_of(from, shown);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    auto ours = entries_of(into, shown);
    if (!ours) return std::unexpected(std::move(ours.error()));
    for (const Entry& entry : *theirs) {
        const Entry* present = find(*ours, entry.name);
        // Only a folder present on both sides is merged entry by entry. Everything else moves with
        // a single rename, however deep it is, so its depth does not count.
        if (!entry.folder || present == nullptr || !present->folder) continue;
        const std::filesystem::path below = shown / entry.name;
        auto from_child = open_folder(from, entry.name, below);
        if (!from_child) return std::unexpected(std::move(from_child.error()));
        auto into_child = open_folder(into, entry.name, below);
        if (!into_child) return std::unexpected(std::move(into_child.error()));
        if (auto judged = judge(from_child->get(), into_child->get(), below, display, depth + 1); !judged) return judged;
    }
    return {};
}

// What the old copy held beyond the new one, removed once the new one is in.
struct Leftover {
    // A descriptor of its own, since the merge closes its child folders as the recursion returns,
    // long before `names` are removed from this one.
    UniqueFd folder;
    std::vector<std::string> names;
    std::filesystem::path shown;
};

std::string trash_name() {
    std::random_device random;
    // Two 32-bit draws give 16 hex digits, enough that a clash with an existing name is not to be
    // expected; `renameat` would not report every clash, as it replaces a file silently.
    return fmt::format(".tmbr-replaced-{:08x}{:08x}", random(), random());
}

class Merge {
public:
    explicit Merge(std::vector<Leftover>& leftovers) : leftovers_(leftovers) {}

    // Lists both sides before moving anything, so the leftovers are judged against the old state
    // and `refs` can point into `theirs` until the end. `top` is true for the repository folder
    // alone: `kept` and the late move of `refs` do not apply further down.
    std::expected<void, CopyError> folder(int from, int into, const std::filesystem::path& shown, bool top,
                                          const std::vector<std::string>& kept) {
        auto theirs = entries_of(from, shown);
        if (!theirs) return std::unexpected(std::move(theirs.error()));
        auto ours = entries_of(into, shown);
        if (!ours) return std::unexpected(std::move(ours.error()));
        Leftover leftover;
        for (const Entry& entry : *ours) {
            // A name in `kept` is still in `theirs`, so an old entry of that name is no leftover
            // and stays too.
            if (find(*theirs, entry.name) == nullptr) leftover.names.push_back(entry.name);
        }
        const Entry* refs = nullptr;
        for (const Entry& entry : *theirs) {
            if (top && std::ranges::find(kept, entry.name) != kept.end()) continue;
            if (top && entry.name == kRefsName) {
                refs = &entry;
                continue;
            }
            if (auto moved = one(from, into, entry, find(*ours, entry.name), shown, leftover); !moved) return moved;
        }
        if (refs != nullptr) {
            if (auto moved = one(from, into, *refs, find(*ours, refs->name), shown, leftover); !moved) return moved;
        }
        if (!leftover.names.empty()) {
            leftover.folder = UniqueFd(::dup(into));
            leftover.shown = shown;
            leftovers_.push_back(std::move(leftover));
        }
        return {};
    }

private:
    // Puts one entry in place. Two folders are merged recursively, which leaves an emptied folder
    // behind in `from`; a file over a file or a free name takes one rename; any other pairing
    // first moves the old entry aside, because a rename cannot put a folder over a file, a file
    // over a folder, or a folder over one that is not empty.
    std::expected<void, CopyError> one(int from, int into, const Entry& entry, const Entry* present,
                                       const std::filesystem::path& shown, Leftover& leftover) {
        const std::filesystem::path below = shown / entry.name;
        if (entry.folder && present != nullptr && present->folder) {
            auto into_child = open_folder(into, entry.name, below);
            if (!into_child) return std::unexpected(std::move(into_child.error()));
            // A folder another user may write is not merged into: anything
            // could be under any name in it. It steps aside whole.
            if (!others_may_write(into_child->get())) {
                // Judged again on the descriptor just opened, since the folder may have changed
                // after `judge` saw it. If others may write it, control falls through to the
                // step-aside branch below.
                auto from_child = open_folder(from, entry.name, below);
                if (!from_child) return std::unexpected(std::move(from_child.error()));
                return folder(from_child->get(), into_child->get(), below, false, {});
            }
        }
        if (present != nullptr && (entry.folder || present->folder)) {
            // A folder where a file goes, the other way round, or a folder
            // others may write: the old entry steps aside inside the folder
            // only the worker writes.
            const std::string aside = trash_name();
            if (::renameat(into, entry.name.c_str(), into, aside.c_str()) != 0) {
                return std::unexpected(context_error(fmt::format("move {} aside", below.string()), last_system_error()));
            }
            // Recorded with this folder's leftovers, so the old entry is removed with them at the
            // end.
            leftover.names.push_back(aside);
        }
        // A file over a file is replaced in this one rename; a free name is taken.
        if (::renameat(from, entry.name.c_str(), into, entry.name.c_str()) != 0) {
            return std::unexpected(context_error(fmt::format("move {} in", below.string()), last_system_error()));
        }
        return {};
    }

    std::vector<Leftover>& leftovers_;
};

}  // namespace

// A returned text means yes, and nullopt means the worker alone may write. A folder that cannot be
// examined also gives a text, so callers stay out of it when in doubt.
std::optional<std::string> others_may_write(int folder) {
    struct stat status {};
    if (::fstat(folder, &status) != 0) return std::string("cannot be read");
    if (!S_ISDIR(status.st_mode)) return std::string("is not a folder");
    if (status.st_uid != ::geteuid()) {
        return fmt::format("belongs to {}, not to the worker's user", owner_text(status.st_uid));
    }
    if (!only_worker_writes(folder)) {
        // The mask drops the file type bits and keeps the permissions: a mode of 040775 is shown
        // as 775.
        return fmt::format("may be written by others (mode {:o}, group {})", status.st_mode & 07777, status.st_gid);
    }
    return std::nullopt;
}

std::expected<void, CopyError> replace_in_place(int from, int into, const std::filesystem::path& display,
                                                const std::vector<std::string>& kept) {
    // The whole tree is judged before the first rename, because the merge undoes nothing once it
    // has begun.
    if (auto judged = judge(from, into, display, display, 0); !judged) return judged;
    std::vector<Leftover> leftovers;
    Merge merge(leftovers);
    // An early return here skips the removal below, so leftovers and entries moved aside remain on
    // disk.
    if (auto merged = merge.folder(from, into, display, true, kept); !merged) return merged;
    // The new copy is whole under the name: only now does the rest go.
    for (const Leftover& leftover : leftovers) {
        const StagingFolder folder = StagingFolder::adopt(UniqueFd(::dup(leftover.folder.get())));
        for (const std::string& name : leftover.names) {
            if (auto removed = folder.remove(name); !removed) {
                // By now the new copy is already in place; this error means that some of the old
                // copy's entries remain beside it.
                return std::unexpected(copy_detail::failed_because(
                    fmt::format("remove {} the replaced copy held", (leftover.shown / name).string()), removed.error()));
            }
        }
    }
    return {};
}

}  // namespace tamber_worker::cache
