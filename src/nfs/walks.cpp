/*
 * Walks trees on an NFS origin through one LibnfsSession to read the revision a ref holds, list a
 * snapshot's files with their links resolved, add up a directory's size, or take stock of a whole
 * repository. The three recursive walks share a Walk: a level lists the directory at the end of
 * its chain, draws on one entry limit for the whole tree, and pushes a subdirectory before
 * recursing and pops it afterwards. Snapshot links go through resolve_from, which works on its own
 * copy of the chain. An error that ends a walk leaves what was gathered so far in the caller's
 * containers.
 */
#include "nfs/walks.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "protocol/repo_id.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::nfs {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kRefReadLimit = 4096;
// The refusals of a link resolution, as opposed to failed calls.
constexpr std::string_view kChainTooDeep = "nfs origin: symlink chain too deep";
constexpr std::string_view kEscapes = "nfs origin: symlink escapes the repository";
constexpr std::string_view kAbsoluteTarget = "nfs origin: absolute symlink target refused";

// The start of a walk has an empty prefix, so its entries get bare names, not paths with a leading
// slash: "" and "a" give "a", then "a" and "b" give "a/b".
std::string join_path(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

// Cuts at each slash and keeps empty parts: "../x" gives "..", "x", and "a//b/" gives "a", "",
// "b", "". resolve_from skips the empty ones, but a trailing one still counts as a component after
// the name before it.
std::vector<std::string> split_link(std::string_view target) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = target.find('/', start);
        parts.emplace_back(target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// What one recursive walk keeps across its levels: the directories from its
// start down to the one listed, and the entries listed so far.
struct Walk {
    // Held by reference, so the session must outlive the walk. The walks build this struct with
    // designated initializers, which must follow the order of the fields.
    LibnfsSession& session;
    std::string_view tree;  // names the walk in its errors
    // Ancestors first, the directory being listed last. It serves both as the position of the walk
    // and as the set that `enter` searches for cycles.
    std::vector<NfsFileHandle> chain;
    // Counts entries of every kind over the whole tree, including ones a walk later leaves out.
    std::uint64_t limit = 0;
    std::uint64_t listed = 0;
    // The file system of the walk's start: a mount inside the tree on the
    // server is not crossed.
    std::optional<std::uint64_t> fsid;
};

// The walk's start, with the file system it lies on.
asio::awaitable<NfsResult<void>> start_walk(Walk& walk) {
    // Asks about the front of the chain, which for a snapshot walk may be an ancestor of the
    // directory that is listed first.
    auto attributes = co_await walk.session.getattr(walk.chain.front());
    if (!attributes) co_return std::unexpected(std::move(attributes.error()));
    walk.fsid = attributes->fsid;
    co_return NfsResult<void>{};
}

// An entry on another file system of the server than the walk's start.
NfsResult<void> same_file_system(const Walk& walk, const NfsDirEntry& entry, const std::string& path) {
    // Can only refuse when both sides are known: an entry listed without attributes passes, as
    // does everything in a walk that never called `start_walk`.
    if (walk.fsid && entry.attributes && entry.attributes->fsid != *walk.fsid) {
        return std::unexpected(
            fmt::format("nfs origin: refusing {}: it lies on another file system of the server {}", path, kNfsOtherFileSystem));
    }
    return {};
}

// Lists the directory the walk is in, within what is left of its limit.
asio::awaitable<NfsResult<std::vector<NfsDirEntry>>> list_here(Walk& walk) {
    // With a limit of 10 and 4 entries listed at the start, the first subdirectory may show at
    // most 6. The subtraction is unsigned, so it relies on `listed` never passing `limit`, that
    // is, on the session returning no more entries than it was allowed.
    auto entries = co_await walk.session.read_dir_bounded(walk.chain.back(), walk.limit - walk.listed);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    if (!*entries) {
        co_return std::unexpected(fmt::format("nfs origin: {} tree has more than {} entries", walk.tree, walk.limit));
    }
    // Booked before the caller descends, so that deeper levels see the reduced remainder.
    walk.listed += (*entries)->size();
    co_return std::move(**entries);
}

// Steps down into a subdirectory (the caller steps back up). One already on
// the way down would be listed again at every level, as many times over at
// each as it is listed.
NfsResult<void> enter(Walk& walk, const NfsFileHandle& directory, const std::string& path) {
    // Compares handles, not names, so a directory reached again under another name is caught too.
    // Only the way down is searched: the same directory in two sibling branches is no cycle.
    if (std::ranges::find(walk.chain, directory) != walk.chain.end()) {
        return std::unexpected(
            fmt::format("nfs origin: {} tree has a cycle at {} (a directory listed below itself)", walk.tree, path));
    }
    walk.chain.push_back(directory);
    return {};
}

// The reason a snapshot link could not be resolved, with the link named (and
// its target, for a refusal): the text reaches the operator, who must find the
// entry. The target is read only on this rare path, and not after a failed
// call, which a second call would only repeat.
asio::awaitable<std::string> name_failed_link(Walk& walk, const NfsDirEntry& entry, const std::string& path,
                                              const std::string& reason) {
    // Told apart by the text itself, so `resolve_from` and `step_above` must return these
    // constants unaltered. A reason with anything added would count as a failed call and lose its
    // target here.
    const bool refused = reason == kChainTooDeep || reason == kEscapes || reason == kAbsoluteTarget;
    if (refused && entry.handle) {
        if (auto target = co_await walk.session.read_link(*entry.handle)) {
            co_return fmt::format("{}: snapshot link {} -> {}", reason, path, *target);
        }
    }
    co_return fmt::format("{}: snapshot link {}", reason, path);
}

// Appends regular files to `files` by their path below the walk's start, and links that lead to a
// regular file under the link's own path. Directories themselves are not recorded.
asio::awaitable<NfsResult<void>> snapshot_level(Walk& walk, std::string prefix, NfsSnapshotFiles& files,
                                                std::uint32_t depth) {
    // The start is depth 0, so directories up to kNfsWalkDepthLimit levels below it are listed and
    // one level more fails the walk.
    if (depth > kNfsWalkDepthLimit) co_return std::unexpected("nfs origin: snapshot tree too deep");
    auto entries = co_await list_here(walk);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (NfsDirEntry& entry : *entries) {
        const std::string path = join_path(prefix, entry.name);
        if (auto same = same_file_system(walk, entry, path); !same) co_return same;
        const std::uint32_t kind = entry.attributes ? entry.attributes->kind : 1;
        if (kind == static_cast<std::uint32_t>(NfsEntryKind::directory)) {
            // A directory without a handle cannot be listed and is passed over with its contents,
            // whereas `repo_level` fails on it.
            if (!entry.handle) continue;
            if (auto entered = enter(walk, *entry.handle, path); !entered) co_return entered;
            auto walked = co_await snapshot_level(walk, path, files, depth + 1);
            if (!walked) co_return walked;
            // Puts the chain back to this level, since the next sibling directory is pushed onto
            // it and links are resolved from its end. The error returns above skip this because
            // they end the whole walk.
            walk.chain.pop_back();
        } else if (kind == static_cast<std::uint32_t>(NfsEntryKind::regular)) {
            files.emplace_back(path, entry.attributes ? entry.attributes->size : 0);
        } else if (kind == static_cast<std::uint32_t>(NfsEntryKind::symlink)) {
            // Resolution starts with the link's own name in the directory being listed, so the
            // link is looked up again and then followed. The chain is passed as a copy, and the
            // walk's position stays as it is.
            std::vector<std::string> components(1, entry.name);
            auto resolved = co_await nfs_walk_resolving_symlinks(walk.session, walk.chain, walk.chain.back(),
                                                                 std::move(components), 0);
            if (!resolved) {
                std::string named = co_await name_failed_link(walk, entry, path, resolved.error());
                co_return std::unexpected(std::move(named));
            }
            // A link that dangles or ends at anything but a regular file is left out without an
            // error. The size recorded is the target's, not the link's.
            if (*resolved && (*resolved)->attributes && (*resolved)->attributes->is(NfsEntryKind::regular)) {
                files.emplace_back(path, (*resolved)->attributes->size);
            }
        }
    }
    co_return NfsResult<void>{};
}

// Returns the sum of entry sizes below the current directory. Links count with their own size and
// are not followed, and entries without attributes count as 0.
asio::awaitable<NfsResult<std::uint64_t>> size_level(Walk& walk, std::string prefix, std::uint32_t depth, bool& cut) {
    if (depth > kNfsWalkDepthLimit) {
        // Too deep is no error here: the level adds 0 and `cut` tells the caller that the total is
        // incomplete. The flag is only ever set to true, so the caller must clear it beforehand.
        cut = true;
        co_return std::uint64_t{0};
    }
    auto entries = co_await list_here(walk);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    std::uint64_t total = 0;
    const auto add = [&total](std::uint64_t size) {
        // Compares with the room left before adding, because the sum itself could wrap. With the
        // total 5 below the maximum, a size of 10 exceeds the room of 5 and the total stays pinned
        // at the maximum.
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
    };
    for (const NfsDirEntry& entry : *entries) {
        if (entry.attributes && entry.attributes->is(NfsEntryKind::directory)) {
            if (!entry.handle) continue;
            const std::string path = join_path(prefix, entry.name);
            if (auto entered = enter(walk, *entry.handle, path); !entered) co_return std::unexpected(entered.error());
            auto below = co_await size_level(walk, path, depth + 1, cut);
            if (!below) co_return below;
            walk.chain.pop_back();
            add(*below);
        } else {
            add(entry.attributes ? entry.attributes->size : 0);
        }
    }
    co_return total;
}

// Records files, directories and links with their paths. Links are kept as raw target text and not
// resolved, and a missing handle on any of the three fails the walk, so none of them is dropped
// silently.
asio::awaitable<NfsResult<void>> repo_level(Walk& walk, std::string prefix, NfsRepoTree& tree, std::uint32_t depth) {
    if (depth > kNfsWalkDepthLimit) co_return std::unexpected("nfs origin: repo tree too deep");
    auto entries = co_await list_here(walk);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (NfsDirEntry& entry : *entries) {
        const std::string path = join_path(prefix, entry.name);
        if (auto same = same_file_system(walk, entry, path); !same) co_return same;
        const std::uint32_t kind = entry.attributes ? entry.attributes->kind : 1;
        if (kind == static_cast<std::uint32_t>(NfsEntryKind::regular)) {
            if (!entry.handle) co_return std::unexpected("nfs origin: server returned no file handle");
            tree.files.push_back(
                {path, std::move(*entry.handle), entry.attributes ? entry.attributes->size : 0, entry.attributes});
        } else if (kind == static_cast<std::uint32_t>(NfsEntryKind::directory)) {
            if (!entry.handle) co_return std::unexpected("nfs origin: server returned no dir handle");
            if (auto entered = enter(walk, *entry.handle, path); !entered) co_return entered;
            // Recorded after `enter` has accepted it and before its contents, so a parent stands
            // ahead of its subdirectories in the list.
            tree.directories.push_back(path);
            auto walked = co_await repo_level(walk, path, tree, depth + 1);
            if (!walked) co_return walked;
            walk.chain.pop_back();
        } else if (kind == static_cast<std::uint32_t>(NfsEntryKind::symlink)) {
            if (!entry.handle) co_return std::unexpected("nfs origin: server returned no link handle");
            auto target = co_await walk.session.read_link(*entry.handle);
            if (!target) co_return std::unexpected(std::move(target.error()));
            tree.links.push_back({path, std::move(*target)});
        }
    }
    co_return NfsResult<void>{};
}

// Where a resolution stands above the repository (`chain.front()`): the
// folders it climbed to by "..", nearest first, and how many of them it
// stands above the repository. As on a mounted origin, a link may climb to
// the hub folder or the one above it and come back into the same repository
// by name: the name looked up there must lead to the folder it climbed from.
struct Above {
    // Climbed folders stay here after the resolution steps back down, so the size is at least
    // `up`, and a second climb reuses the handles without another lookup.
    std::vector<NfsFileHandle> folders;
    std::size_t up = 0;
};

// Two steps reach the hub folder and the one above it; a third ".." in a row is refused as an
// escape.
constexpr std::size_t kFoldersAboveLimit = 2;

// One component of a resolution above the repository; an error when it
// leaves for good.
asio::awaitable<NfsResult<void>> step_above(LibnfsSession& session, const NfsFileHandle& repository, Above& above,
                                            const std::string& component) {
    // From the repository, the first ".." looks up its parent and stores it as folders[0]; the
    // second looks up the parent of that as folders[1]. The server is asked only when the folder
    // at this height is not stored yet.
    if (component == "..") {
        if (above.up >= kFoldersAboveLimit) co_return std::unexpected(std::string(kEscapes));
        if (above.folders.size() == above.up) {
            const std::string parent_name = "..";
            auto parent = co_await session.lookup(above.up == 0 ? repository : above.folders.back(), parent_name);
            if (!parent) co_return std::unexpected(std::move(parent.error()));
            if (!*parent) co_return std::unexpected(std::string(kEscapes));
            above.folders.push_back(std::move((*parent)->handle));
        }
        ++above.up;
        co_return NfsResult<void>{};
    }
    auto found = co_await session.lookup(above.folders[above.up - 1], component);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The folder one step down: from up 2 it is folders[0], from up 1 the repository itself. Any
    // other handle, or a missing name, means the link leads elsewhere and is refused.
    const NfsFileHandle& below = above.up == 1 ? repository : above.folders[above.up - 2];
    if (!*found || (*found)->handle != below) co_return std::unexpected(std::string(kEscapes));
    --above.up;
    co_return NfsResult<void>{};
}

// Follows the components one by one from `start`, treating the front of the chain as the
// repository's root. The result is empty when a name is missing or the path ends in a directory;
// only a final object that is neither directory nor link is returned.
asio::awaitable<NfsResult<std::optional<NfsFound>>> resolve_from(LibnfsSession& session,
                                                                 std::vector<NfsFileHandle> chain, NfsFileHandle start,
                                                                 std::vector<std::string> components,
                                                                 std::uint32_t hops, Above above) {
    using Found = std::optional<NfsFound>;
    // Each link followed adds one hop, which also ends links that point at each other.
    if (hops > kNfsLinkHopLimit) co_return std::unexpected(std::string(kChainTooDeep));
    // A start already at the end of the chain is not pushed twice, otherwise one ".." would pop
    // the duplicate and stay in the same directory.
    if (chain.empty() || chain.back() != start) chain.push_back(std::move(start));
    for (std::size_t index = 0; index < components.size(); ++index) {
        const std::string& component = components[index];
        if (component.empty() || component == ".") continue;
        // While above the repository, the chain holds just the repository, so stepping back down
        // to `up` 0 resumes from there with no repair.
        if (above.up > 0 || (component == ".." && chain.size() <= 1)) {
            if (chain.empty()) co_return std::unexpected("nfs origin: empty walk stack");
            auto stepped = co_await step_above(session, chain.front(), above, component);
            if (!stepped) co_return std::unexpected(std::move(stepped.error()));
            continue;
        }
        if (component == "..") {
            // The front is never popped, because a ".." with one directory left was handled above.
            chain.pop_back();
            continue;
        }
        if (chain.empty()) co_return std::unexpected("nfs origin: empty walk stack");
        auto found = co_await session.lookup(chain.back(), component);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found) co_return Found{};
        NfsFound object = std::move(**found);
        // The kind decides how to go on, so it is fetched when the lookup did not bring it.
        if (!object.attributes) {
            auto attributes = co_await session.getattr(object.handle);
            if (!attributes) co_return std::unexpected(std::move(attributes.error()));
            object.attributes = *attributes;
        }
        if (object.attributes->is(NfsEntryKind::directory)) {
            chain.push_back(std::move(object.handle));
            continue;
        }
        if (object.attributes->is(NfsEntryKind::symlink)) {
            auto target = co_await session.read_link(object.handle);
            if (!target) co_return std::unexpected(std::move(target.error()));
            if (target->starts_with('/')) co_return std::unexpected(std::string(kAbsoluteTarget));
            std::vector<std::string> next = split_link(*target);
            // The target's parts replace the link and the rest of the path follows: for "link/b"
            // with link -> "../x" this gives "..", "x", "b", resolved from the directory that
            // holds the link.
            next.insert(next.end(), components.begin() + static_cast<std::ptrdiff_t>(index) + 1, components.end());
            // Copied out beforehand: the arguments of one call are evaluated in no fixed order, so
            // chain.back() beside std::move(chain) could read an emptied vector.
            NfsFileHandle from = chain.back();
            co_return co_await resolve_from(session, std::move(chain), std::move(from), std::move(next), hops + 1,
                                            std::move(above));
        }
        // A file in the middle of a path, as in "file/x" or "file/", leads nowhere and gives an
        // empty result.
        if (index + 1 == components.size()) co_return Found(std::move(object));
        co_return Found{};
    }
    // Ended above the repository, or in one of its folders.
    if (above.up > 0) co_return std::unexpected(std::string(kEscapes));
    co_return Found{};
}


}  // namespace

// Errors are kept for failed calls. A missing `refs`, one known not to be a directory, no chosen
// name, a ref that is gone by the time it is looked up, or text that is not an exact revision all
// give an empty result.
asio::awaitable<NfsResult<std::optional<std::string>>> nfs_resolve_ref_revision(LibnfsSession& session,
                                                                                const NfsFileHandle& repository) {
    using Revision = std::optional<std::string>;
    const std::string refs_name = "refs";
    auto refs = co_await session.lookup(repository, refs_name);
    if (!refs) co_return std::unexpected(std::move(refs.error()));
    if (!*refs || ((*refs)->attributes && !(*refs)->attributes->is(NfsEntryKind::directory))) co_return Revision{};
    auto entries = co_await session.read_dir_all((*refs)->handle);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (NfsDirEntry& entry : *entries) names.push_back(std::move(entry.name));
    const auto name = protocol::chosen_ref_name(std::move(names));
    if (!name) co_return Revision{};
    auto ref = co_await session.lookup((*refs)->handle, *name);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    if (!*ref) co_return Revision{};
    auto bytes = co_await session.read_small_file((*ref)->handle, kRefReadLimit);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    const std::string text = util::utf8_lossy(*bytes);
    const std::string_view trimmed = util::trim_white_space(text);
    if (!protocol::is_exact_revision(trimmed)) co_return Revision{};
    // Copied into a string of its own, since `trimmed` only views `text`, which ends with this
    // coroutine.
    co_return Revision(std::string(trimmed));
}

// The front of `chain` is the root that links may not leave for good, and its back is the
// directory to list. Directories between them take part in the cycle check, while depth is counted
// from the back.
asio::awaitable<NfsResult<void>> nfs_walk_snapshot_tree(LibnfsSession& session, std::vector<NfsFileHandle> chain,
                                                        NfsSnapshotFiles& files, std::uint64_t entry_limit) {
    if (chain.empty()) co_return std::unexpected("nfs origin: empty snapshot walk stack");
    Walk walk{.session = session, .tree = "snapshot", .chain = std::move(chain), .limit = entry_limit};
    if (auto started = co_await start_walk(walk); !started) co_return started;
    co_return co_await snapshot_level(walk, std::string(), files, 0);
}

asio::awaitable<NfsResult<std::optional<NfsFound>>> nfs_walk_resolving_symlinks(LibnfsSession& session,
                                                                                std::vector<NfsFileHandle> chain,
                                                                                NfsFileHandle start,
                                                                                std::vector<std::string> components,
                                                                                std::uint32_t hops) {
    co_return co_await resolve_from(session, std::move(chain), std::move(start), std::move(components), hops, Above{});
}

// `name` only prefixes the paths in error messages. The walk's file system is not looked up, so
// directories on another one are counted as well.
asio::awaitable<NfsResult<std::uint64_t>> nfs_walk_dir(LibnfsSession& session, const NfsFileHandle& directory,
                                                       const std::string& name, bool& cut, std::uint64_t entry_limit) {
    Walk walk{.session = session, .tree = "directory", .chain = {directory}, .limit = entry_limit};
    co_return co_await size_level(walk, name, 0, cut);
}

asio::awaitable<NfsResult<void>> nfs_walk_repo_tree(LibnfsSession& session, const NfsFileHandle& directory,
                                                    NfsRepoTree& tree, std::uint64_t entry_limit) {
    Walk walk{.session = session, .tree = "repo", .chain = {directory}, .limit = entry_limit};
    if (auto started = co_await start_walk(walk); !started) co_return started;
    co_return co_await repo_level(walk, std::string(), tree, 0);
}

}  // namespace tamber_worker::nfs
