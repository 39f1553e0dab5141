/*
 * Maps repository ids to hub folder names and back, and reads, lists, sizes and removes those
 * folders. Ref and snapshot lookups run through a RepositoryOpener, so the variants by path and by
 * descriptor share one reading: the ref's text gives a revision, and the revision names the
 * snapshot folder. Walks over hub entries go through for_each_entry_of, which obeys the walk
 * bounds and returns false when it could not finish. Raw name bytes are used to open files, lossy
 * text to match and show them. The manifest reader keeps static state behind a mutex, so that the
 * same problem is not logged again and again.
 */
#include "cache/hub_layout.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/copy_support.hpp"
#include "cache/entry_owner.hpp"
#include "cache/folder_listing.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/source_tree.hpp"
#include "cache/tree_removal.hpp"
#include "node/manifest.hpp"
#include "node/worker_state.hpp"
#include "protocol/repo_id.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "util/saturating.hpp"

namespace tamber_worker::cache {

namespace {

const log::Target hub_layout_logger{"tamber_worker::cache::hub_layout"};

using InodeSet = std::set<std::pair<dev_t, ino_t>>;

// Deep enough for any real model tree; deeper nesting is not walked.
constexpr unsigned kMaxWalkDepth = 128;

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// With `follow` a link is judged by its target, so a dangling link has no status. Every failure
// gives none, whatever the errno.
std::optional<struct stat> status_of(const fs::path& path, bool follow) {
    struct stat info {};
    const int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (rc != 0) return std::nullopt;
    return info;
}

bool is_directory_following(const fs::path& path) {
    const auto info = status_of(path, true);
    return info && S_ISDIR(info->st_mode);
}

void collect_gguf(const fs::path& dir, const std::optional<std::string>& prefix, std::vector<std::string>& out,
                  unsigned depth, InodeSet& seen_dirs) {
    // The depth bound ends the recursion quietly: what was found so far stays in `out`, and the
    // caller is not told that deeper folders were left out.
    if (depth > kMaxWalkDepth) return;
    for (const std::string& raw_name : dir_entry_names(dir)) {
        const std::string name = lossy_text(raw_name);
        const std::string rel = prefix ? *prefix + "/" + name : name;
        // The path is built from the raw bytes, because the lossy name may no longer match what is
        // on disk. The lossy one goes only into the result.
        const fs::path entry = dir / raw_name;
        const auto info = status_of(entry, true);
        if (!info) continue;
        if (S_ISDIR(info->st_mode)) {
            // Links are followed, so a folder is walked only the first time its device and inode
            // turn up. This ends link cycles, and a folder reachable under two names is listed
            // under whichever came first.
            if (seen_dirs.emplace(info->st_dev, info->st_ino).second) {
                collect_gguf(entry, rel, out, depth + 1, seen_dirs);
            }
            continue;
        }
        // Only the comparison is in lower case; the result keeps the name's case. With prefix
        // "sub", "A.GGUF" is added as "sub/A.GGUF", while "mmproj-A.gguf" is left out.
        std::string lower = name;
        std::ranges::transform(lower, lower.begin(), util::ascii_lower);
        if (lower.ends_with(".gguf") && !lower.starts_with("mmproj")) out.push_back(rel);
    }
}

// Looks at the lead byte alone and returns 0 for a continuation byte or a lead no sequence starts
// with. Overlong or cut sequences still get a length here, so lossy_text validates the whole
// sequence afterwards.
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

}  // namespace

fs::path hub_dir(const fs::path& root) { return root / kHubDirName; }

// Names come back as raw bytes, in no set order. An empty result can mean an empty folder or one
// that did not open; `opened` tells them apart. A failure midway returns the names read until
// then, with `opened` still true.
std::vector<std::string> dir_entry_names(const fs::path& dir, bool* opened) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (opened) *opened = !error;
    if (error) return names;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        names.push_back(it->path().filename().native());
    }
    return names;
}


std::string repo_dir_name(std::string_view repo_id) {
    std::string name(kRepoDirPrefix);
    for (char c : repo_id) {
        if (c == '/') {
            name += "--";
        } else {
            name += c;
        }
    }
    return name;
}

// A name that is only the prefix has no id and gives none. Pairs of dashes are taken from the
// left: "org--name" after the prefix gives "org/name", and "a---b" gives "a/-b".
std::optional<std::string> repo_id_from_dir_name(std::string_view dir_name) {
    if (!starts_with(dir_name, kRepoDirPrefix) || dir_name.size() == kRepoDirPrefix.size()) return std::nullopt;
    std::string_view rest = dir_name.substr(kRepoDirPrefix.size());
    std::string id;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '-' && i + 1 < rest.size() && rest[i + 1] == '-') {
            id += '/';
            ++i;
        } else {
            id += rest[i];
        }
    }
    return id;
}

fs::path hub_repo_dir(const fs::path& root, std::string_view repo_id) {
    return hub_dir(root) / repo_dir_name(repo_id);
}

// The suffix joins the last component, so "/hub/x" with ".s" gives "/hub/x.s", a sibling. The path
// operator "/" would make a child of the folder instead.
fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
    std::string text = path.native();
    text.append(suffix);
    return fs::path(std::move(text));
}

fs::path ownership_marker_path(const fs::path& repo_dir) { return path_with_suffix(repo_dir, kOwnershipMarkerSuffix); }

// The marker lies beside the repository folder, so it is removed by name through the opened
// parent. When the parent cannot be opened, nothing is removed and nothing is reported.
void remove_ownership_marker(const fs::path& repo_dir) {
    const auto hub = open_folder_nofollow(repo_dir.parent_path());
    if (hub) remove_workers_marker_at(hub->get(), repo_dir.filename().native());
}

// Valid UTF-8 is returned unchanged. Otherwise each byte that starts no valid sequence becomes one
// U+FFFD and the scan moves on by that single byte, so "a", 0xFF, "b" keeps both letters.
// Different raw names can end up as the same text, so the result does not identify a file.
std::string lossy_text(std::string_view bytes) {
    if (util::is_valid_utf8(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(bytes[i]));
        if (length != 0 && i + length <= bytes.size() && util::is_valid_utf8(bytes.substr(i, length))) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return text;
}

bool is_revision_text(std::string_view text) { return protocol::is_exact_revision(util::trim_white_space(text)); }

// White space around the revision, such as a final newline, is dropped before it is returned,
// since callers put the result straight into a path.
std::optional<std::string> ref_text_revision(std::string_view content) {
    if (!util::is_valid_utf8(content)) return std::nullopt;
    const std::string_view revision = util::trim_white_space(content);
    if (!is_revision_text(revision)) return std::nullopt;
    return std::string(revision);
}

std::optional<std::string> read_ref_file_revision(int fd) {
    // One byte past the limit tells a file that grew since from a ref.
    std::string content(kRefFileLimit + 1, '\0');
    std::size_t done = 0;
    // A read may be short, so it is repeated until the end of the file or until the buffer is
    // full. A full buffer holds one byte too many and is refused below.
    while (done < content.size()) {
        const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    if (done > kRefFileLimit) return std::nullopt;
    content.resize(done);
    return ref_text_revision(content);
}

std::optional<std::string> resolve_ref_revision_with(const RepositoryOpener& open) {
    const util::UniqueFd refs = open("refs", O_RDONLY | O_DIRECTORY);
    if (!refs.valid()) return std::nullopt;
    std::vector<std::string> names;
    const auto listed = visit_folder(refs.get(), [&names](std::string_view name, unsigned char) {
        names.emplace_back(name);
        return Listing::Continue;
    });
    const auto chosen = protocol::chosen_ref_name(names);
    if (!listed || !chosen) return std::nullopt;
    // Non-blocking, so that a FIFO under the name does not wait for a writer.
    const util::UniqueFd file = open("refs/" + *chosen, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    // The status is taken from the opened descriptor, so type and size belong to the very file
    // that is read. The size is only a first test; read_ref_file_revision applies the limit again
    // to the bytes it gets.
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > kRefFileLimit) {
        return std::nullopt;
    }
    return read_ref_file_revision(file.get());
}

// The returned function captures the bare number `repo`, so the caller must keep that descriptor
// open for as long as it uses the opener.
RepositoryOpener opener_beneath(int repo) {
    return [repo](const std::string& relative, int flags) {
        util::UniqueFd at;
        int from = repo;
        std::string_view rest = relative;
        // O_NOFOLLOW guards only the last component of a path, so each folder is opened on its
        // own. For "refs/main" the loop opens "refs", and "main" is then opened from it; a link at
        // either place fails.
        for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
            const std::string folder(rest.substr(0, slash));
            // openat runs before the assignment replaces the descriptor that `from` may still
            // name, so the parent is open while its child is looked up.
            at = util::UniqueFd(::openat(from, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!at.valid()) return util::UniqueFd();
            from = at.get();
            rest.remove_prefix(slash + 1);
        }
        const std::string last(rest);
        return util::UniqueFd(::openat(from, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    };
}

namespace {

// The repository folder at `repo_dir`, for the readers by path.
util::UniqueFd open_repository_path(const fs::path& repo_dir) {
    return util::UniqueFd(::open(repo_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::optional<std::string> resolve_ref_revision_at(int repo) { return resolve_ref_revision_with(opener_beneath(repo)); }

std::optional<std::string> resolve_ref_revision(const fs::path& repo_dir) {
    const util::UniqueFd repo = open_repository_path(repo_dir);
    if (!repo.valid()) return std::nullopt;
    return resolve_ref_revision_at(repo.get());
}

bool has_resolved_snapshot_with(const RepositoryOpener& open) {
    const auto revision = resolve_ref_revision_with(open);
    if (!revision) return false;
    // O_PATH is enough because the folder is only identified, not listed, so it need not be
    // readable. A revision without a snapshot folder counts as unresolved.
    const util::UniqueFd snapshot = open("snapshots/" + *revision, O_PATH | O_DIRECTORY);
    struct stat status {};
    return snapshot.valid() && ::fstat(snapshot.get(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool has_resolved_snapshot_at(int repo) { return has_resolved_snapshot_with(opener_beneath(repo)); }

bool has_resolved_snapshot(const fs::path& repo_dir) {
    const util::UniqueFd repo = open_repository_path(repo_dir);
    return repo.valid() && has_resolved_snapshot_at(repo.get());
}

std::vector<std::string> list_repo_dir_names(const fs::path& hub) {
    std::vector<std::string> names;
    for (const std::string& raw : dir_entry_names(hub)) {
        std::string name = lossy_text(raw);
        if (starts_with(name, kRepoDirPrefix)) names.push_back(std::move(name));
    }
    return names;
}

// Opening "." gives a listing position of its own, so the caller's descriptor does not move. A hub
// that cannot be opened gives an empty list, just like one without repositories.
std::vector<std::string> list_repo_dir_names_at(int hub) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor it is given: list through a copy.
    const int listing = ::openat(hub, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return names;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return names;
    }
    while (const struct dirent* entry = ::readdir(dir)) {
        std::string name = lossy_text(entry->d_name);
        if (starts_with(name, kRepoDirPrefix)) names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

namespace {

// The models of the hub `opened`, shown as `hub` (which also names each entry).
std::vector<HubModelEntry> hub_models_of(std::expected<SourceFolder, CopyError> opened, const fs::path& hub,
                                         const WalkBounds& bounds) {
    std::vector<HubModelEntry> models;
    std::vector<std::string> left_out;
    std::string first_error;
    const auto visit = [&](const SourceFolder& folder, const SourceEntry& entry) {
        std::string name = lossy_text(entry.name);
        if (!starts_with(name, kRepoDirPrefix) || entry.kind != EntryKind::Folder) return;
        auto repo = folder.folder(entry.name);
        struct stat status {};
        // Only the worker's own folders are its models: another user's is
        // neither sized nor offered for eviction (it would not be removed).
        if (!repo || ::fstat(repo->fd(), &status) != 0 || !workers_entry_in(folder.fd(), status)) return;
        // A folder that cannot be sized is left out rather than shown with a wrong size. Only the
        // first error is kept, for the single warning after the walk.
        auto bytes = source_tree_bytes(*repo, bounds);
        if (!bytes) {
            if (left_out.empty()) first_error = bytes.error().display();
            left_out.push_back(std::move(name));
            return;
        }
        models.push_back({std::move(name), hub / entry.name, *bytes, static_cast<std::int64_t>(status.st_mtime)});
    };
    // When the listing failed or the bounds stopped it, the models gathered so far are dropped, so
    // a caller does not take part of the hub for the whole.
    if (!for_each_entry_of(std::move(opened), hub, bounds, visit)) return {};
    warn_left_out(hub, left_out, first_error);
    return models;
}

}  // namespace

// The hub is read through the held descriptor; `shown` only builds the entries' paths and the log
// text.
std::vector<HubModelEntry> list_held_hub_models(int hub, const fs::path& shown, const WalkBounds& bounds) {
    return hub_models_of(SourceFolder::open_root(copy_detail::held_path(hub)), shown, bounds);
}

// A missing path and a time before 1970 both give 0, which sorts as oldest. For example 5 s and
// 250,000,000 ns give 5250.
std::int64_t modified_epoch_ms(const fs::path& path) {
    const auto info = status_of(path, true);
    if (!info || info->st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(info->st_mtim.tv_sec) * 1000 + info->st_mtim.tv_nsec / 1'000'000;
}

// `start` takes part without being checked to be a folder. Only a strictly later time replaces the
// current choice, so `start` wins a tie; among other equals the first listed wins.
std::optional<std::pair<fs::path, std::int64_t>> latest_subdirectory(const fs::path& directory,
                                                                      std::optional<fs::path> start) {
    std::optional<std::pair<fs::path, std::int64_t>> latest;
    if (start) latest.emplace(*start, modified_epoch_ms(*start));
    for (const std::string& name : dir_entry_names(directory)) {
        const fs::path entry = directory / name;
        if (!is_directory_following(entry)) continue;
        const std::int64_t modified = modified_epoch_ms(entry);
        if (!latest || modified > latest->second) latest.emplace(entry, modified);
    }
    return latest;
}

std::expected<std::uint64_t, CopyError> folder_bytes(const fs::path& path, unsigned depth_limit,
                                                     const WalkBounds& bounds) {
    auto folder = SourceFolder::open_own(path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return source_tree_bytes(*folder, bounds, depth_limit);
}

// Any error becomes 0 here, so 0 does not prove that the folder is empty. Callers that must tell
// the two apart use folder_bytes.
std::uint64_t dir_size_bytes(const fs::path& path, const WalkBounds& bounds) {
    return folder_bytes(path, kDirSizeDepthLimit - 1, bounds).value_or(0);
}

std::uint64_t dir_size_bytes_at(int folder, const WalkBounds& bounds) {
    auto held = SourceFolder::open_root(copy_detail::held_path(folder));
    if (!held) return 0;
    return source_tree_bytes(*held, bounds, kDirSizeDepthLimit - 1).value_or(0);
}

std::uint64_t tree_size_bytes(const fs::path& path, const WalkBounds& bounds) {
    return folder_bytes(path, kCopyDepthLimit, bounds).value_or(0);
}

bool for_each_hub_entry(const fs::path& hub, const WalkBounds& bounds,
                        const std::function<void(const SourceFolder&, const SourceEntry&)>& visit) {
    return for_each_entry_of(SourceFolder::open_own(hub), hub, bounds, visit);
}

// A folder that did not open returns false without a log line, and so does a walk stopped by its
// bounds; only a failed listing is logged. `visit` may already have seen some entries when the
// result is false.
bool for_each_entry_of(std::expected<SourceFolder, CopyError> folder, const fs::path& hub, const WalkBounds& bounds,
                       const std::function<void(const SourceFolder&, const SourceEntry&)>& visit) {
    if (!folder) return false;
    SourceWalk listing(bounds);
    auto entries = folder->entries(&listing);
    if (!entries) {
        if (!listing.stopped()) {
            hub_layout_logger.warn("hub entries left out: the hub cannot be listed",
                                   {{"hub", hub.string()}, {"error", entries.error().display()}});
        }
        return false;
    }
    for (const SourceEntry& entry : *entries) {
        if (listing.stopped()) return false;
        visit(*folder, entry);
    }
    return !listing.stopped();
}

void warn_left_out(const fs::path& hub, const std::vector<std::string>& left_out, const std::string& first_error) {
    if (left_out.empty()) return;
    constexpr std::size_t kNamed = 10;
    const std::vector<std::string> named(left_out.begin(),
                                         left_out.begin() + static_cast<std::ptrdiff_t>(std::min(left_out.size(), kNamed)));
    hub_layout_logger.warn("cache disk model sizes leave out entries of the hub that cannot be sized",
                           {{"hub", hub.string()},
                            {"entries", fmt::format("{}", fmt::join(named, ", "))},
                            {"count", left_out.size()},
                            {"error", first_error}});
}

// False means that there was nothing of the worker's to remove: no such entry, another user's, not
// a folder, or one that could not be judged. `freed` is added to, not set, so one counter can
// serve several calls.
std::expected<bool, std::string> remove_repo_dir(int hub, std::string_view name, const fs::path& display,
                                                 std::uint64_t& freed, const StagingArea* area) {
    const std::string own(name);
    // Another user's folder is left there: the judgement says so once.
    const auto judged = judge_own_entry(hub, own, display);
    if (!judged || !*judged || !S_ISDIR((*judged)->st_mode)) return false;
    // The identity seen by the judgement is passed on, tying the removal to the entry that was
    // judged and not just to its name.
    auto removed = remove_judged_at(hub, own, EntryIdentity::of(**judged), area, display);
    if (!removed) return std::unexpected("purge_delete_failed: " + removed.error().display());
    freed = util::saturating_add(freed, removed->bytes);
    // The marker goes last: when the removal fails, the function has already returned and the
    // marker still stands beside what is left.
    remove_workers_marker_at(hub, own);
    return removed->existed;
}

// All shards of one model get the same name: "Model-00001-of-00003.gguf" gives "model.gguf". A
// shard's name comes back in lower case, while any other name is returned exactly as given.
std::string gguf_shard_base_name(std::string_view name) {
    std::string lower(name);
    std::ranges::transform(lower, lower.begin(), util::ascii_lower);
    constexpr std::string_view kExtension = ".gguf";
    if (!lower.ends_with(kExtension)) return std::string(name);
    const std::string_view stem = std::string_view(lower).substr(0, lower.size() - kExtension.size());
    constexpr std::size_t kShardSuffix = 15;  // "-00001-of-00003"
    // The 15 characters are a dash, five digits, "-of-" and five digits. The length test comes
    // first because the offsets below reach through all of them.
    if (stem.size() >= kShardSuffix) {
        const std::string_view tail = stem.substr(stem.size() - kShardSuffix);
        auto digits = [](std::string_view text) {
            return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
        };
        if (tail[0] == '-' && digits(tail.substr(1, 5)) && tail.substr(6, 4) == "-of-" && digits(tail.substr(10, 5))) {
            return std::string(stem.substr(0, stem.size() - kShardSuffix)) + std::string(kExtension);
        }
    }
    return std::string(name);
}

void collect_gguf_files(const fs::path& dir, const std::optional<std::string>& prefix,
                        std::vector<std::string>& out) {
    InodeSet seen_dirs;
    // The starting folder counts as seen, so a link inside that leads back to it is not walked
    // again.
    if (const auto info = status_of(dir, true)) seen_dirs.emplace(info->st_dev, info->st_ino);
    collect_gguf(dir, prefix, out, 0, seen_dirs);
}

// The quantization is group 1. RE2 has no look-around, so the separators on both sides are part of
// the match but not of the group: "model-Q4_K_M.gguf" gives "Q4_K_M". It is compiled once, on the
// first call.
const re2::RE2& gguf_quant_pattern() {
    static const re2::RE2 pattern(R"((?i)(?:^|[-_.])((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)(?:[-_.]|$))",
                                  re2::RE2::Quiet);
    if (!pattern.ok()) {
        std::fprintf(stderr, "the static GGUF quantization pattern is valid\n");
        std::abort();
    }
    return pattern;
}

namespace {

// Says once that the manifest at `path` is ignored for `reason`; again only
// when the reason changes, or after the manifest was read well in between.
void note_ignored_manifest(const fs::path& path, std::optional<std::string> reason) {
    // Maps each manifest path to the reason last reported. It is shared by all callers in the
    // process, hence the lock.
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> reported;
    std::lock_guard lock(mutex);
    if (!reason) {
        reported.erase(path.string());
        return;
    }
    auto [entry, added] = reported.try_emplace(path.string(), *reason);
    if (!added) {
        if (entry->second == *reason) return;
        entry->second = *reason;
    }
    // A folder refused was said at start, as the manifest's, with all that is not kept there.
    if (node::state_folder_refused(path)) return;
    hub_layout_logger.warn("a setting is ignored: its value does not read",
                {{"setting", "node manifest"},
                 {"value", path.string()},
                 {"error", *reason},
                 {"using", "no node manifest: the cache roots come from the environment and the local models folder"}});
}

}  // namespace

node::CacheRoots load_cache_roots(const fs::path& manifest_path) {
    std::optional<node::Manifest> manifest;
    std::optional<std::string> ignored;
    if (auto read = node::Manifest::from_json(manifest_path); !read) {
        // A missing manifest is a normal setup, not an ignored one. It leaves `ignored` empty,
        // which also clears an earlier report for this path.
        if (!read.error().not_found()) ignored = read.error().text;
    } else if (auto valid = read->validate(); !valid) {
        ignored = std::move(valid.error());
    } else {
        manifest = std::move(*read);
    }
    note_ignored_manifest(manifest_path, std::move(ignored));
    // A read of the roots never makes a folder: the start made the primary,
    // and a staging makes what is missing beneath folders it judged.
    return node::CacheRoots::resolve(manifest);
}

namespace {

// The repository id a reference list may name for hub directory `name`:
// every "--" after the prefix read as "/".
std::string referenced_repo_id(std::string_view name) {
    // The name must start with the prefix, which model_list_contains checks first; substr throws
    // when the name is shorter than that.
    std::string id;
    std::string_view rest = name.substr(kRepoDirPrefix.size());
    for (;;) {
        const auto separator = rest.find("--");
        if (separator == std::string_view::npos) break;
        id.append(rest.substr(0, separator));
        id += '/';
        rest.remove_prefix(separator + 2);
    }
    id.append(rest);
    return id;
}

}  // namespace

// Matching is by substring, so a text that merely contains the name counts: "org/model-7b" in the
// list also matches the model "org/model". A hub folder name is looked for both as it stands and
// as the id it encodes.
bool model_list_contains(std::string_view model, std::span<const std::string> list) {
    std::optional<std::string> repo_id;
    if (model.starts_with(kRepoDirPrefix) && model.size() > kRepoDirPrefix.size()) {
        repo_id = referenced_repo_id(model);
    }
    for (const auto& text : list) {
        if (text.find(model) != std::string::npos) return true;
        if (repo_id && text.find(*repo_id) != std::string::npos) return true;
    }
    return false;
}

}  // namespace tamber_worker::cache
