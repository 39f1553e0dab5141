// The hub-cache layout of every cache root (the primary hub cache, each cache
// disk, a shared origin mounted as a path), the same layout the model hub's
// own tools and the inference engines read:
//
//   root/hub/models--org--name/refs/main            the revision, no line end
//   root/hub/models--org--name/snapshots/<rev>/...  the files (often links into blobs/)
//   root/hub/models--org--name/blobs/<digest>
//   root/hub/models--org--name/.tmbr-private.json   private models only
//   root/hub/models--org--name.tmbr.lock            ownership marker (beside it)
//   root/hub/models--org--name.tmbr.manifest.ok     verification marker (beside it)
//   root/hub/.staging-tmp/                          the worker's private staging area
//   root/hub/models--org--name.staging-tmp*         earlier releases' stagings (removed)
//
// Everything here is blocking file-system code; it reports no errors (a
// missing or unreadable piece counts as absent) except `remove_repo_dir` and
// `folder_bytes`. The small readers go by path: a repository the worker acts
// on is opened once and held (cache/repository.hpp).
//
// Trees in a cache root may be written by others, so the size walks go from
// the folder's descriptor as every reader of such trees does
// (cache/source_tree.hpp): no link is followed, an inode is counted once,
// and a walk is bounded and ends at a stop or a shutdown.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "cache/source_tree.hpp"
#include "node/storage_roots.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

namespace fs = std::filesystem;

class StagingArea;

inline constexpr std::string_view kHubDirName = "hub";
inline constexpr std::string_view kRepoDirPrefix = "models--";
inline constexpr std::string_view kOwnershipMarkerSuffix = ".tmbr.lock";
inline constexpr std::string_view kVerificationMarkerSuffix = ".tmbr.manifest.ok";
inline constexpr std::string_view kVerificationMarkerTempSuffix = ".tmbr.manifest.ok.tmp";
inline constexpr std::string_view kStagingSuffix = ".staging-tmp";
inline constexpr std::string_view kPrivateSidecarName = ".tmbr-private.json";
inline constexpr std::string_view kWriteProbeName = ".tmbr-write-probe";
// A private sidecar larger than this is not read.
inline constexpr std::uintmax_t kPrivateSidecarLimit = 64ull * 1024 * 1024;
// How deep a size walk descends below its starting directory.
inline constexpr unsigned kDirSizeDepthLimit = 7;

// ---------------------------------------------------------------------------
// Paths and names

[[nodiscard]] fs::path hub_dir(const fs::path& root);
// "models--" and the id with every "/" turned into "--".
[[nodiscard]] std::string repo_dir_name(std::string_view repo_id);
// The id back from a directory name; none without the prefix or with nothing after it.
[[nodiscard]] std::optional<std::string> repo_id_from_dir_name(std::string_view dir_name);
// root/hub/repo_dir_name(repo_id)
[[nodiscard]] fs::path hub_repo_dir(const fs::path& root, std::string_view repo_id);
// The path's text with `suffix` appended to its last component.
[[nodiscard]] fs::path path_with_suffix(const fs::path& path, std::string_view suffix);
[[nodiscard]] fs::path ownership_marker_path(const fs::path& repo_dir);
// Deletes the ownership marker when it is the worker's (`workers_marker_at`,
// from the hub folder opened without following); another user's entry under
// the name is left there; every error (absent file included) is ignored.
void remove_ownership_marker(const fs::path& repo_dir);

// A name as text, invalid UTF-8 sequences replaced by U+FFFD.
[[nodiscard]] std::string lossy_text(std::string_view bytes);

// ---------------------------------------------------------------------------
// Revisions and snapshots

// Exactly 40 or 64 ASCII hex digits (either case) once white space is trimmed.
[[nodiscard]] bool is_revision_text(std::string_view text);
// The revision the content of a ref file names: valid UTF-8 that is a
// revision once white space is trimmed, given trimmed; none otherwise.
[[nodiscard]] std::optional<std::string> ref_text_revision(std::string_view content);
// A ref holds one revision: a ref file longer than this is no ref.
inline constexpr std::size_t kRefFileLimit = 4096;
// The revision of the ref file open on `fd` (a regular file the caller
// checked): read whole, at most `kRefFileLimit` bytes, and judged by
// `ref_text_revision`. None when a read fails or the file is longer.
[[nodiscard]] std::optional<std::string> read_ref_file_revision(int fd);

// How a reader opens an entry beneath a repository folder it holds:
// `relative` ("refs", "refs/main", "snapshots/<revision>") with `flags` as
// for open(2), no link followed on the way nor at the end. An invalid
// descriptor when that cannot be done.
using RepositoryOpener = std::function<util::UniqueFd(const std::string& relative, int flags)>;
// The opener of the folder held by `repo` (kept open by the caller while the
// opener is used), with the caller's own rights: each folder on the way and
// the last entry opened from the one before without following a link.
[[nodiscard]] RepositoryOpener opener_beneath(int repo);

// The revision of refs/main, else of the first ref by bytes, read beneath
// the repository folder `open` reaches: refs is entered and the ref opened
// without following a link, and only a regular file of at most
// `kRefFileLimit` bytes is read (a FIFO is never waited on). None when that
// ref is missing, unreadable or not a revision text (no other ref is tried).
[[nodiscard]] std::optional<std::string> resolve_ref_revision_with(const RepositoryOpener& open);
// The same beneath the repository folder held by `repo`, reached with the
// caller's own rights.
[[nodiscard]] std::optional<std::string> resolve_ref_revision_at(int repo);
// The same of the folder at `repo_dir`, opened by path (links followed up to
// it); only for callers that hold no descriptor of it.
[[nodiscard]] std::optional<std::string> resolve_ref_revision(const fs::path& repo_dir);
// The resolved revision has a snapshot folder (not a link), looked for as
// `resolve_ref_revision_with` reads.
[[nodiscard]] bool has_resolved_snapshot_with(const RepositoryOpener& open);
[[nodiscard]] bool has_resolved_snapshot_at(int repo);
[[nodiscard]] bool has_resolved_snapshot(const fs::path& repo_dir);

// ---------------------------------------------------------------------------
// Listings and sizes

struct HubModelEntry {
    std::string name;
    fs::path path;
    std::uint64_t size_bytes = 0;
    // Whole seconds since the Unix epoch.
    std::int64_t modified = 0;
};

// The raw names of a directory's entries whose listing succeeded, in listing
// order; an unreadable directory gives none (`opened` tells which).
[[nodiscard]] std::vector<std::string> dir_entry_names(const fs::path& dir, bool* opened = nullptr);
// Names beginning "models--" in listing order (entry types not checked).
[[nodiscard]] std::vector<std::string> list_repo_dir_names(const fs::path& hub);
// The same of the folder held by `hub`, listed through a descriptor of its own.
[[nodiscard]] std::vector<std::string> list_repo_dir_names_at(int hub);
// The worker's own repository folders of the hub folder held by `hub`,
// listed and sized through the descriptor, never by a name looked up again,
// each sized on a walk of its own within `bounds` (see `folder_bytes`):
// links at a name, other entries and another user's folders are left out,
// and so is a repository past the bounds (named in one WARN). `shown` (the
// hub's configured path) names it in texts and the entries' paths lie below
// it. None when the hub cannot be listed or the walk was stopped.
[[nodiscard]] std::vector<HubModelEntry> list_held_hub_models(int hub, const fs::path& shown,
                                                              const WalkBounds& bounds = {});
// The modification time (links followed) in milliseconds since the Unix
// epoch; 0 when it cannot be read or lies before the epoch.
[[nodiscard]] std::int64_t modified_epoch_ms(const fs::path& path);
// Among `start` and the subdirectories of `directory` (links followed), the
// one modified last, with that time; an earlier candidate keeps its place on
// a tie. None when there is no candidate at all.
[[nodiscard]] std::optional<std::pair<fs::path, std::int64_t>> latest_subdirectory(const fs::path& directory,
                                                                                  std::optional<fs::path> start);

// The bytes of the regular files below the folder at `path` (itself never a
// link), walked from its descriptor as `source_tree_bytes` walks: no link
// followed, each inode once, nothing on another file system, folders more
// than `depth_limit` levels down left out, within `bounds` (the stop and a
// shutdown end it). Errors: the folder cannot be opened, the walk went past
// its bounds or was stopped.
[[nodiscard]] std::expected<std::uint64_t, CopyError> folder_bytes(const fs::path& path, unsigned depth_limit,
                                                                   const WalkBounds& bounds = {});
// `folder_bytes` not below `kDirSizeDepthLimit` levels; 0 on any error.
[[nodiscard]] std::uint64_t dir_size_bytes(const fs::path& path, const WalkBounds& bounds = {});
// The same of the folder held open at `folder`.
[[nodiscard]] std::uint64_t dir_size_bytes_at(int folder, const WalkBounds& bounds = {});
// `folder_bytes` at any depth a copy reads; 0 on any error.
[[nodiscard]] std::uint64_t tree_size_bytes(const fs::path& path, const WalkBounds& bounds = {});

// Calls `visit` for each entry of the hub folder at `hub` (itself never a
// link), listed from its descriptor within `bounds`; false when the hub
// cannot be listed (WARNed, unless stopped) or the walk was stopped, at any
// entry.
[[nodiscard]] bool for_each_hub_entry(const fs::path& hub, const WalkBounds& bounds,
                                      const std::function<void(const SourceFolder&, const SourceEntry&)>& visit);
// The same of the folder `folder` opened already (`hub` names it in texts).
[[nodiscard]] bool for_each_entry_of(std::expected<SourceFolder, CopyError> folder, const fs::path& hub,
                                     const WalkBounds& bounds,
                                     const std::function<void(const SourceFolder&, const SourceEntry&)>& visit);
// One WARN naming (the first ten of) the entries of `hub` whose size is left
// out, and the first error; nothing when there is none.
void warn_left_out(const fs::path& hub, const std::vector<std::string>& left_out, const std::string& first_error);

// Removes the repository directory `name` of the hub folder `hub` (a
// descriptor the caller holds; `display` is its path, for messages) through
// descriptors, moved into `area` (the root's private staging area, when at
// hand) as judged: never a link or a plain file, never another user's folder
// (false, nothing removed; another user's logged once). Adds the bytes
// removed to `freed`, then removes its ownership marker when the worker's.
// Error: "purge_delete_failed: {}".
[[nodiscard]] std::expected<bool, std::string> remove_repo_dir(int hub, std::string_view name, const fs::path& display,
                                                               std::uint64_t& freed,
                                                               const StagingArea* area = nullptr);

// ---------------------------------------------------------------------------
// GGUF files

// The name shared by every shard of a sharded GGUF file (lower-cased), or the
// name unchanged when it is no shard name.
[[nodiscard]] std::string gguf_shard_base_name(std::string_view name);
// Appends the "/"-separated paths of the GGUF weight files (projectors left
// out) below `dir`, following links; prefix goes in front of each path.
void collect_gguf_files(const fs::path& dir, const std::optional<std::string>& prefix,
                        std::vector<std::string>& out);
// The quantisation token of a file name is group 1.
[[nodiscard]] const re2::RE2& gguf_quant_pattern();

// ---------------------------------------------------------------------------
// Cache roots

// The roots of the node manifest at `manifest_path` (unreadable or invalid:
// no manifest). Never fails, and never makes a folder (a scan, a status, a
// deletion or a room plan reads them; only the start makes the primary, and
// a staging what is missing of it, beneath folders it judged). Read afresh by
// every caller so manifest changes apply at once.
[[nodiscard]] node::CacheRoots load_cache_roots(const fs::path& manifest_path);

// Whether a text of `list` names the model, given as "org/name" or as its hub
// directory name "models--org--name" (then its repository id also counts).
[[nodiscard]] bool model_list_contains(std::string_view model, std::span<const std::string> list);

}  // namespace tamber_worker::cache
