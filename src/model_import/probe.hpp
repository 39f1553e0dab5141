// The probe of a host folder an operator wants to import: may it be used at
// all (scope, path rules), what does it hold (a hub cache, one hub
// repository, a folder of raw weights), which units could be imported, how big
// they are, and whether each can be linked, moved or copied into the primary
// cache. Reads the file system only; blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "cache/hub_layout.hpp"
#include "cache/source_tree.hpp"
#include "model_import/owner_access.hpp"
#include "model_import/plan.hpp"
#include "model_import/primary.hpp"
#include "node/manifest.hpp"
#include "node/storage_roots.hpp"
#include "protocol/probe_response.hpp"

namespace tamber_worker::model_import {

inline constexpr std::size_t kMaxHubRepositories = 512;

struct SourceProbe {
    fs::path canonical_source;
    // What cmd:probe_model_folder answers.
    protocol::ProbeModelFolderResponse response;
    // One per listed repository, in repository order.
    std::vector<RepositoryPlan> plans;
    // The first part of the source someone besides root and the worker's
    // user can change or add entries to: then it is only copied, each file
    // with the rights of whoever could have chosen its path.
    std::optional<ForeignTree> foreign;
    // Of a raw folder, the same without the files its links reach nor the
    // folders others may only add to: whose rights remove it.
    std::optional<ForeignTree> own_foreign;
    // Of a raw folder someone else can change, who could have chosen the
    // path of each file it reads (a link's resolved target, else the file),
    // by that path.
    std::map<fs::path, PathChoosers> file_choosers;
};

struct RepositoryRef {
    std::string hf_repo;
    std::string revision;
    fs::path repo_dir;
};

struct SourceTreeTotals {
    std::uint64_t total_bytes = 0;
    std::uint64_t file_count = 0;
    bool same_filesystem = true;
    bool has_absolute_symlink = false;
    // Entries listed below the folder.
    std::uint64_t entries = 0;
    // The first folder from `/` down to it, entry below it, or entry on the
    // path to a file below it (a link's and its target's included), that
    // someone besides root and the worker's user can change, or a folder in
    // it others may add entries to: it is only copied.
    std::optional<ForeignTree> foreign;
    // The same without the files links reach nor the folders others may only
    // add to: the user whose rights remove the folder.
    std::optional<ForeignTree> own_foreign;
    // With `collect_choosers`, of a folder someone else can change or add
    // to: each file's choosers (`PathJudge`), by the path it is read at.
    std::map<fs::path, PathChoosers> file_choosers;
};

// The selected folder `path` resolved entry by entry from `/` (each judged
// before its links are followed, `PathJudge::resolve`): its canonical path
// and who could have chosen it. Errors: "cannot resolve source folder: …",
// "source path is not a directory".
[[nodiscard]] std::expected<ChosenPath, router::CommandError> resolve_source_folder(const fs::path& path);

// The probe against the primary of `manifest`'s roots, judged here and made
// nowhere: a refused primary is answered with its refusal and not probed
// against.
[[nodiscard]] std::expected<SourceProbe, router::CommandError> probe_model_folder(
    const std::optional<node::Manifest>& manifest, std::string_view path, const ImportCheck& check);
// The same against a primary the caller judged (the import, once at its start).
[[nodiscard]] std::expected<SourceProbe, router::CommandError> probe_model_folder(
    const JudgedPrimary& primary, std::string_view path, const ImportCheck& check);

// Blank, relative (both answered as bad payloads) or ".." components.
[[nodiscard]] std::expected<void, router::CommandError> validate_import_path(std::string_view path);

// Where a canonical source lies: in a referenced cache root, in the primary
// cache folder, or elsewhere (in scope only when the node policy lets an
// operator select it).
[[nodiscard]] std::pair<protocol::SourceOwnership, bool> import_source_scope(const node::CacheRoots& roots,
                                                                             const fs::path& source,
                                                                             const fs::path& primary);

[[nodiscard]] std::expected<bool, router::CommandError> is_hub_cache_dir(const fs::path& dir, const ImportCheck& check);

// Reads the refs and looks for the snapshot of the source repositories below
// the source folder `source`, beneath each repository folder and never
// following a link. A repository that someone besides root and the worker's
// user can change (it, its refs, or a folder from `/` down to it) is read
// with the rights of that user (`TreeAccess`, one child per user for the
// reader's life), never root's: a ref that is a hard link to a file only
// root can read is not read. Any other is read by the worker from the folder
// opened without following. A user's child that leaves a request unanswered
// (`kOwnerAnswerLimit`, or `stopped`, or the worker's shutdown) is ended, and
// what it was to read is answered as failed (`unanswered`).
class SourceRefReader {
public:
    explicit SourceRefReader(fs::path source, std::function<bool()> stopped = {})
        : source_(std::move(source)), stopped_(std::move(stopped)) {}

    // The text of a user's child that did not answer (`TreeAccess::unanswered`):
    // what it was to read is unknown, and the caller fails with it.
    [[nodiscard]] std::optional<std::string> unanswered() const;

    // `cache::resolve_ref_revision_with` of the repository at `repo_dir`.
    [[nodiscard]] std::optional<std::string> revision(const fs::path& repo_dir);
    // `cache::has_resolved_snapshot_with` of the repository at `repo_dir`.
    [[nodiscard]] bool complete(const fs::path& repo_dir);
    // Whether the snapshot `revision` of the repository at `repo_dir` holds
    // folders alone (no file, link or anything else), down to `depth_limit`
    // levels below it (deeper: false). Read as `revision` reads: each folder
    // opened beneath the repository folder without following a link, with
    // the rights its refs are read with, and its entries judged from that
    // descriptor. Errors: a folder cannot be opened or listed, a shutdown.
    [[nodiscard]] std::expected<bool, router::CommandError> snapshot_holds_folders_only(const fs::path& repo_dir,
                                                                                      std::string_view revision,
                                                                                      unsigned depth_limit);

private:
    // How the repository's entries are opened; none when it cannot be reached.
    std::optional<cache::RepositoryOpener> opener(const fs::path& repo_dir);

    fs::path source_;
    std::function<bool()> stopped_;
    // Each user's access to the source; none for a user whose rights do not reach it.
    std::map<uid_t, std::shared_ptr<const TreeAccess>> owners_;
};

// The repository's id from its folder's name and its revision, read by `refs`.
[[nodiscard]] std::expected<RepositoryRef, router::CommandError> repository_ref_from_dir(const fs::path& repo_dir,
                                                                                      SourceRefReader& refs);

// Entries the import of a raw folder adds around the folder's own in the
// repository it publishes: refs, refs/main, snapshots, the snapshot folder
// and the private model's metadata file.
inline constexpr std::uint64_t kRawImportLayoutEntries = 5;

// Regular files and (with `count_symlink_targets`) link targets below `dir`,
// at most 16 levels deep; links must stay inside `boundary`. A source holds at
// most `entry_limit` entries, the entry limit of every tree the worker reads
// (`kSourceEntryLimit`) unless the import adds entries of its own:
// `listed_before` entries were listed by the same probe already.
// `chosen`: who could have chosen the path to the selected folder, added to
// every file's; with `collect_choosers` each file's are kept.
[[nodiscard]] std::expected<SourceTreeTotals, router::CommandError> measure_source_tree(
    const fs::path& dir, const fs::path& boundary, dev_t primary_device, bool count_symlink_targets,
    const ImportCheck& check, std::uint64_t listed_before = 0, std::uint64_t entry_limit = cache::kSourceEntryLimit,
    const PathChoosers& chosen = {}, bool collect_choosers = false);

// The private model name suggested for a folder: its last component,
// lower-cased, with every run of other characters turned into one "-".
[[nodiscard]] std::string suggest_model_slug(std::string_view text);

}  // namespace tamber_worker::model_import
