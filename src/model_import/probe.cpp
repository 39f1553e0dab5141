/*
 * Decides what a folder offered for import holds and in which modes it could be taken into the
 * primary cache. The path is resolved to its canonical form first, then held against the primary
 * and the roots, and only then classified as one repository, a hub cache or raw weights.
 * Repositories are found through a `SourceRefReader`, measured one after another and handed to
 * `plan_repository`; a raw folder is measured as one tree and becomes a single unit. A single
 * reader serves a whole probe, so its table of users' accesses is shared by the repositories. Its
 * reads fold failure into "none" or "false", which is why callers must ask `unanswered()` before
 * they trust such an answer. Findings about foreign users start in `measure_source_tree` and end
 * up switching off link and move.
 */
#include "model_import/probe.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "cache/folder_listing.hpp"
#include "cache/hub_layout.hpp"
#include "cache/source_tree.hpp"
#include "model_import/fs_walk.hpp"
#include "model_import/tree_walk.hpp"
#include "protocol/model_import.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::model_import {

namespace {

using protocol::ProbeFolderKind;
using protocol::ProbeModes;
using protocol::SourceOwnership;

// Counted in bytes. A slug holds ASCII alone, so cutting at this length cannot split a character.
constexpr std::size_t kSlugLimit = 64;

constexpr TreeWalkWords kSourceWords{"source", "source path"};

// `sum` changes only when the addition succeeds; on an error it keeps its old value and the error
// goes to the caller.
std::expected<void, router::CommandError> add_to(std::uint64_t& sum, std::uint64_t add) {
    auto next = add_source_size(sum, add);
    if (!next) return std::unexpected(std::move(next.error()));
    sum = *next;
    return {};
}

// The repository directories of a hub folder, sorted by repository id.
std::expected<std::vector<RepositoryRef>, router::CommandError> list_hub_repositories(const fs::path& hub,
                                                                                      const ImportCheck& check,
                                                                                      SourceRefReader& refs) {
    auto names = list_dir_names(hub, false);
    if (!names) {
        // `at_entry` tells a listing that broke off at an entry from a folder that could not be
        // read as a whole.
        const auto text = system_text(names.error().error);
        return fail(names.error().at_entry ? fmt::format("cannot read entry in {}: {}", hub.string(), text)
                                           : fmt::format("cannot read {}: {}", hub.string(), text));
    }
    std::vector<fs::path> kept;
    for (const std::string& name : *names) {
        if (auto checked = check(); !checked) return std::unexpected(std::move(checked.error()));
        // Tested before the prefix, so one such name fails the listing even when it belongs to no
        // repository.
        if (!util::is_valid_utf8(name)) return fail("source contains a non-UTF-8 path");
        if (!name.starts_with(cache::kRepoDirPrefix)) continue;
        const fs::path path = hub / name;
        auto status = entry_status(path);
        if (!status) return fail(fmt::format("cannot inspect {}: {}", path.string(), system_text(status.error())));
        // A linked repository fails the whole hub and is not skipped, so the operator never gets a
        // list that silently lacks it.
        if (S_ISLNK(status->st_mode)) {
            return fail(fmt::format("repository directory {} cannot be a symlink", path.string()));
        }
        kept.push_back(path);
    }
    std::ranges::sort(kept);
    // Counts the candidates before incomplete ones are dropped: 513 folders are refused even if
    // few are complete. This also bounds how many repositories the next step opens.
    if (kept.size() > kMaxHubRepositories) {
        return fail(fmt::format("source contains more than {} Hugging Face repositories", kMaxHubRepositories));
    }
    // `complete` is also false when a user's child gave no answer. Without the check that follows,
    // such a repository would vanish from the list as if it were merely incomplete.
    std::erase_if(kept, [&refs](const fs::path& path) { return !refs.complete(path); });
    if (auto unanswered = refs.unanswered()) return fail(std::move(*unanswered));
    if (kept.empty()) return fail("Hugging Face cache contains no complete repositories");
    std::vector<RepositoryRef> repositories;
    for (const fs::path& path : kept) {
        auto ref = repository_ref_from_dir(path, refs);
        if (!ref) return std::unexpected(std::move(ref.error()));
        repositories.push_back(std::move(*ref));
    }
    // Folder order is not id order: names ending in `a--z` and `a-b--c` sort that way round, but
    // their ids `a/z` and `a-b/c` sort the other way, as "-" comes before "/". The sort is stable,
    // so equal ids keep their path order.
    std::ranges::stable_sort(repositories, {}, &RepositoryRef::hf_repo);
    return repositories;
}

// One code point of valid UTF-8 at `position`; advances it.
char32_t next_code_point(std::string_view text, std::size_t& position) {
    // The caller must pass a `position` below `text.size()`. The lead byte gives the length and
    // the top bits, and each further byte adds six: E2 84 AA has length 3 and grows from 0x2 over
    // 0x84 to 0x212A. The cast to unsigned matters because a plain `char` may be negative and
    // would then pass the `< 0x80` test.
    const auto lead = static_cast<unsigned char>(text[position]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps a sequence cut off by the end of the text from being read past it. The length stays at
    // least 1, so the caller's loop always moves on.
    length = std::min(length, text.size() - position);
    char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[position + i]) & 0x3F);
    position += length;
    return code;
}

// Returns a view into `text`, so the string behind it must outlive the result.
std::string_view trim_slug_ends(std::string_view text) {
    auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
    while (!text.empty() && edge(text.front())) text.remove_prefix(1);
    while (!text.empty() && edge(text.back())) text.remove_suffix(1);
    return text;
}

// For use after a cut: the front was trimmed before, so only the new end can show a separator
// again.
std::string_view trim_slug_end(std::string_view text) {
    while (!text.empty() && (text.back() == '-' || text.back() == '.' || text.back() == '_')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::expected<void, router::CommandError> validate_import_path(std::string_view path) {
    // An empty result means the path is accepted. A refusal keeps its class, so a malformed
    // request stays distinct from a well-formed path that is not allowed.
    if (auto refusal = protocol::validate_import_path(path)) {
        return std::unexpected(refusal->bad_payload ? router::CommandError::bad_payload(refusal->text)
                                                    : router::CommandError::message(refusal->text));
    }
    return {};
}

std::pair<SourceOwnership, bool> import_source_scope(const node::CacheRoots& roots, const fs::path& source,
                                                     const fs::path& primary) {
    // The order decides when roots overlap: a source that lies both in a reference root and in the
    // primary is `Referenced`, which later rules out moving a raw folder.
    for (const std::string& root : roots.reference_roots) {
        if (node::path_within_root(source, root)) return {SourceOwnership::Referenced, true};
    }
    if (roots.shared_origin) {
        if (const auto* mounted = std::get_if<node::SharedOrigin::Path>(&roots.shared_origin->origin)) {
            // A shared origin mounted at the primary's own location is passed over. Otherwise
            // every source inside the primary would be answered as `Referenced` and never reach
            // the `Managed` case below.
            if (!node::same_location(mounted->host_path, primary) &&
                node::path_within_root(source, mounted->host_path)) {
                return {SourceOwnership::Referenced, true};
            }
        }
    }
    if (lies_within(source, primary)) return {SourceOwnership::Managed, true};
    // The node policy is asked last, so it cannot put a folder inside a reference root or the
    // primary out of scope.
    const bool selectable = node::node_path_policy(source.string()).kind == node::PathVerdict::Kind::Selectable;
    return {SourceOwnership::External, selectable};
}

// One entry name with the repository prefix is enough for true; neither the entry's type nor its
// content is looked at here. A missing folder is a plain false, which lets the caller try a `hub`
// subfolder that may not exist.
std::expected<bool, router::CommandError> is_hub_cache_dir(const fs::path& dir, const ImportCheck& check) {
    auto status = entry_status(dir);
    if (!status) {
        if (status.error() == ENOENT) return false;
        return fail(fmt::format("cannot inspect {}: {}", dir.string(), system_text(status.error())));
    }
    if (S_ISLNK(status->st_mode)) {
        // Only a link that leads to a directory is an error, since it could stand for a hub
        // elsewhere. A dangling link or one to a file is just no hub.
        auto target = target_status(dir);
        if (target && S_ISDIR(target->st_mode)) {
            return fail(fmt::format("symlinked directory {} is not allowed in an import source", dir.string()));
        }
        return false;
    }
    if (!S_ISDIR(status->st_mode)) return false;
    auto names = list_dir_names(dir, false);
    if (!names) {
        const auto text = system_text(names.error().error);
        return fail(names.error().at_entry ? fmt::format("cannot read entry in {}: {}", dir.string(), text)
                                           : fmt::format("cannot read {}: {}", dir.string(), text));
    }
    for (const std::string& name : *names) {
        if (auto checked = check(); !checked) return std::unexpected(std::move(checked.error()));
        if (!util::is_valid_utf8(name)) return fail("source contains a non-UTF-8 path");
        if (name.starts_with(cache::kRepoDirPrefix)) return true;
    }
    return false;
}

std::optional<cache::RepositoryOpener> SourceRefReader::opener(const fs::path& repo_dir) {
    // A repository without refs has no revision: no one's rights are taken to say so.
    const auto refs = entry_status(repo_dir / "refs");
    // Only a missing `refs` ends here. Another error, such as a lack of permission, goes on to the
    // judgement below, where a user's own rights may still reach the folder.
    if (!refs && refs.error() == ENOENT) return std::nullopt;
    // Its refs judged with it: a refs folder someone else can change could
    // hold a hard link to a file only root can read.
    const std::optional<ForeignTree> foreign = judge_source_path(repo_dir / "refs");
    if (!foreign) {
        // `opener_beneath` is given the bare descriptor number, so the returned function also
        // captures `held` to keep that descriptor open. The shared pointer lets copies of the
        // function share it; the last copy closes it. `O_NOFOLLOW` makes the open fail if the
        // repository folder itself has become a link.
        auto held = std::make_shared<util::UniqueFd>(
            ::open(repo_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!held->valid()) return std::nullopt;
        return [held, beneath = cache::opener_beneath(held->get())](const std::string& relative, int flags) {
            return beneath(relative, flags);
        };
    }
    auto found = owners_.find(foreign->owner);
    if (found == owners_.end()) {
        // A user whose rights cannot reach the source is not asked again.
        auto access = TreeAccess::as_owner(source_, foreign->owner, OwnerWait{stopped_});
        // A refused access is stored as a null pointer. The entry itself is the memory of the
        // refusal, so the null must stay in the map, and whoever walks `owners_` has to test for
        // it.
        found = owners_.emplace(foreign->owner, access ? std::move(*access) : nullptr).first;
    }
    if (!found->second) return std::nullopt;
    // The function holds its own share of the access and stays usable apart from the map. A failed
    // open becomes an invalid descriptor without its reason; whether the child failed to answer
    // has to be asked through `unanswered()`.
    return [access = found->second, repo_dir](const std::string& relative, int flags) {
        auto opened = access->open(repo_dir / relative, flags | O_NOFOLLOW);
        return opened ? std::move(*opened) : util::UniqueFd();
    };
}

std::optional<std::string> SourceRefReader::unanswered() const {
    // Gives the first text found in order of user id and skips users stored without access: not
    // reaching the source is a normal "none", not a missing answer.
    for (const auto& [owner, access] : owners_) {
        if (access) {
            if (auto text = access->unanswered()) return text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> SourceRefReader::revision(const fs::path& repo_dir) {
    // "None" covers both a repository that cannot be reached and one whose ref does not resolve;
    // the caller cannot tell them apart from this result.
    const auto open = opener(repo_dir);
    return open ? cache::resolve_ref_revision_with(*open) : std::nullopt;
}

bool SourceRefReader::complete(const fs::path& repo_dir) {
    const auto open = opener(repo_dir);
    return open && cache::has_resolved_snapshot_with(*open);
}

namespace {

// Whether the folder `relative` of the repository `open` reaches holds
// folders alone, each opened through `open` and judged from its descriptor.
std::expected<bool, router::CommandError> holds_folders_only(const cache::RepositoryOpener& open,
                                                             const std::string& relative, unsigned depth,
                                                             unsigned depth_limit) {
    // The snapshot itself is depth 0. With a limit of 1 it and its direct subfolders are listed,
    // while a folder inside one of those is depth 2 and gives false, even if empty. An empty
    // snapshot gives true.
    if (depth > depth_limit) return false;
    const util::UniqueFd folder = open(relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder.valid()) {
        return fail("cannot inspect residual active snapshot: it cannot be opened without following a link");
    }
    // The names are gathered first, so the descent below starts only after the listing has ended.
    // Each level keeps its own descriptor open while it descends, at most `depth_limit` + 1 at
    // once.
    std::vector<std::string> names;
    const auto listed = cache::visit_folder(folder.get(), [&names](std::string_view name, unsigned char) {
        names.emplace_back(name);
        return cache::Listing::Continue;
    });
    if (!listed) return fail(fmt::format("cannot inspect residual active snapshot: {}", system_text(listed.error())));
    for (const std::string& name : names) {
        if (cache::stopping_for_shutdown()) return fail(std::string(kShutdownStopText));
        struct stat status {};
        // Looked up relative to the open descriptor, so the entry judged belongs to the folder
        // that was listed even if its path is swapped meanwhile. A link is seen as a link and
        // counts as "not a folder".
        if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return fail(fmt::format("cannot inspect residual active snapshot: {}", system_text(errno)));
        }
        if (!S_ISDIR(status.st_mode)) return false;
        auto nested = holds_folders_only(open, relative + "/" + name, depth + 1, depth_limit);
        // An error and a false both end the search and go up unchanged; only a true lets the next
        // name be looked at.
        if (!nested || !*nested) return nested;
    }
    return true;
}

}  // namespace

std::expected<bool, router::CommandError> SourceRefReader::snapshot_holds_folders_only(const fs::path& repo_dir,
                                                                                       std::string_view revision,
                                                                                       unsigned depth_limit) {
    // One entry name below snapshots/, never a path leading elsewhere.
    if (revision.empty() || revision == "." || revision == ".." || revision.find('/') != std::string_view::npos) {
        return fail("cannot inspect residual active snapshot: the revision is no folder name");
    }
    const auto open = opener(repo_dir);
    if (!open) return fail("cannot inspect residual active snapshot: the repository cannot be reached");
    auto held = holds_folders_only(*open, "snapshots/" + std::string(revision), 0, depth_limit);
    // Asked before `held` is used: a child that did not answer shows up there as a folder that
    // cannot be opened, and that text would hide the real cause.
    if (auto unanswered = this->unanswered()) return fail(std::move(*unanswered));
    return held;
}

std::expected<RepositoryRef, router::CommandError> repository_ref_from_dir(const fs::path& repo_dir,
                                                                          SourceRefReader& refs) {
    const std::string name = repo_dir.filename().string();
    if (!util::is_valid_utf8(name)) return fail("repository path is not valid UTF-8");
    auto id = cache::repo_id_from_dir_name(name);
    if (!id) return fail("invalid Hugging Face repository directory");
    auto revision = refs.revision(repo_dir);
    // Must come before the test of `revision`, or a child that did not answer would be reported as
    // a repository without a valid revision.
    if (auto unanswered = refs.unanswered()) return fail(std::move(*unanswered));
    if (!revision) return fail(fmt::format("repository {} has no valid revision", *id));
    return RepositoryRef{std::move(*id), std::move(*revision), repo_dir};
}

std::expected<SourceTreeTotals, router::CommandError> measure_source_tree(const fs::path& dir, const fs::path& boundary,
                                                                          dev_t primary_device,
                                                                          bool count_symlink_targets,
                                                                          const ImportCheck& check,
                                                                          std::uint64_t listed_before,
                                                                          std::uint64_t entry_limit,
                                                                          const PathChoosers& chosen,
                                                                          bool collect_choosers) {
    SourceTreeTotals totals;
    totals.foreign = judge_source_path(dir);
    // A link on the selected path leads here as its maker chose.
    if (!totals.foreign) totals.foreign = chosen.first;
    // Taken before the "may add to" judgement below, so a folder in which others can merely create
    // entries marks `foreign` but not `own_foreign`.
    totals.own_foreign = totals.foreign;
    if (!totals.foreign) {
        if (auto status = entry_status(dir)) totals.foreign = judge_added_to(dir, *status);
    }
    // Starts from the choosers of the selected path, so they are part of what it answers for each
    // file below.
    PathJudge judge(chosen);
    // The judgement of the entry listed last: a file's own, when it is read.
    fs::path judged_path;
    std::optional<ForeignTree> judged;
    TreeVisitor visitor;
    visitor.listing_limit = static_cast<std::size_t>(entry_limit);
    visitor.on_entry = [&totals, &judged_path, &judged, listed_before, entry_limit](
                           const fs::path& path, const struct stat& status) -> std::expected<void, router::CommandError> {
        // The limit spans the repositories of one probe, not each alone. With a limit of 100 and
        // 98 entries listed before, two more pass and the third fails, as 3 + 98 is above 100.
        if (++totals.entries + listed_before > entry_limit) {
            // A lower limit means the caller reserved room for entries of its own, so the text has
            // to explain why the number is below the general one.
            if (entry_limit == cache::kSourceEntryLimit) {
                return fail(fmt::format("source holds more than {} entries", entry_limit));
            }
            return fail(fmt::format("source holds more than {} entries: the repository its import publishes would "
                                    "hold more than {}",
                                    entry_limit, cache::kSourceEntryLimit));
        }
        judged_path = path;
        // Keeps the first finding of each kind. `judge_added_to` feeds `foreign` alone and is
        // asked only while nothing stronger has been found.
        judged = judge_source_entry(path, status);
        if (!totals.own_foreign) totals.own_foreign = judged;
        if (!totals.foreign) totals.foreign = judged;
        if (!totals.foreign) totals.foreign = judge_added_to(path, status);
        return {};
    };
    visitor.on_link = [&totals](const fs::path&,
                                const std::expected<std::string, int>& target) -> std::expected<void, router::CommandError> {
        // A link that cannot be read counts as absolute, the cautious answer. An absolute target
        // may name the folder's present place, and a rename would leave it dangling.
        if (!target || target->starts_with('/')) totals.has_absolute_symlink = true;
        return {};
    };
    // Every file is judged by its own path: a file a link reaches (in the
    // folder walked or out of it) by the link's, its folders' and its own.
    visitor.on_file = [&](const WalkedFile& file) -> std::expected<void, router::CommandError> {
        PathChoosers choosers;
        if (file.resolved == nullptr) {
            choosers = judge.file(file.path, file.path == judged_path ? judged : judge_source_entry(file.path, file.status));
        } else {
            // The link is resolved a second time, entry by entry, to learn who could have chosen
            // its target. If the result differs from what the walk found, the choosers would
            // describe another file than the one measured, so the probe fails.
            auto reached = judge.resolve(file.path);
            if (!reached || reached->path != *file.resolved) {
                return fail(fmt::format("symlink {} changed while it was read", file.path.string()));
            }
            choosers = std::move(reached->choosers);
        }
        // `own_foreign` is left alone here: a link to someone else's file limits how the source
        // may be imported, but does not change whose rights remove the folder.
        if (!totals.foreign) totals.foreign = choosers.first;
        if (collect_choosers) {
            totals.file_choosers.emplace(file.resolved != nullptr ? *file.resolved : file.path, std::move(choosers));
        }
        totals.same_filesystem = totals.same_filesystem && file.status.st_dev == primary_device;
        if (totals.file_count != UINT64_MAX) ++totals.file_count;
        // In a hub repository the snapshot links lead to blobs that the walk meets as files too,
        // so a 10-byte blob with one link totals 10 and not 20. The count, the device and the
        // choosers above have taken the link's target into account already.
        if (file.resolved != nullptr && !count_symlink_targets) return {};
        return add_to(totals.total_bytes, static_cast<std::uint64_t>(file.status.st_size));
    };
    if (auto walked = walk_import_tree(kSourceWords, dir, boundary, check, visitor); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    // Only root or the worker's user could have chosen any path: read by the worker.
    if (!totals.foreign) totals.file_choosers.clear();
    return totals;
}

// `/models/My Model (v2).gguf/` loses its last slash, is cut to `My Model (v2).gguf` and becomes
// `my-model-v2-.gguf`. The "-" and "." stay side by side because each is merged only with its own
// kind.
std::string suggest_model_slug(std::string_view text) {
    std::string_view piece = util::trim_white_space(text);
    while (!piece.empty() && (piece.back() == '/' || piece.back() == '\\')) piece.remove_suffix(1);
    if (const auto cut = piece.find_last_of("/\\"); cut != std::string_view::npos) piece.remove_prefix(cut + 1);

    std::string slug;
    // Expects letters in lower case already: a capital would fall through to "-". Repeated "." and
    // repeated "-" are merged, repeated "_" are kept.
    auto put = [&slug](char c) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            slug += c;
        } else if (c == '.') {
            if (slug.empty() || slug.back() != '.') slug += c;
        } else if (slug.empty() || slug.back() != '-') {
            slug += '-';
        }
    };
    // Has no step of its own, since `next_code_point` moves `position` forward.
    for (std::size_t position = 0; position < piece.size();) {
        const char32_t code = next_code_point(piece, position);
        if (code < 0x80) {
            put(static_cast<char>(code >= 'A' && code <= 'Z' ? code + ('a' - 'A') : code));
        } else if (code == 0x212A) {  // KELVIN SIGN lower-cases to "k"
            put('k');
        } else if (code == 0x0130) {  // LATIN CAPITAL I WITH DOT ABOVE lower-cases to "i" and a combining dot
            put('i');
            put('-');
        } else {
            put('-');
        }
    }
    std::string_view result = trim_slug_ends(slug);
    // Cutting can leave a separator at the end: if the 64th character is "-", the result has 63.
    // `result` is a view into `slug`, so it is copied into a new string on return.
    if (result.size() > kSlugLimit) result = trim_slug_end(result.substr(0, kSlugLimit));
    // A name made of non-ASCII letters alone becomes a single "-", is trimmed to nothing and falls
    // back to `model`, as does the path `/`.
    return result.empty() ? std::string("model") : std::string(result);
}

std::expected<ChosenPath, router::CommandError> resolve_source_folder(const fs::path& path) {
    PathJudge judge;
    auto chosen = judge.resolve(path);
    if (!chosen) return fail(fmt::format("cannot resolve source folder: {}", system_text(chosen.error())));
    if (!S_ISDIR(chosen->status.st_mode)) return fail("source path is not a directory");
    return std::move(*chosen);
}

std::expected<SourceProbe, router::CommandError> probe_model_folder(const std::optional<node::Manifest>& manifest,
                                                                    std::string_view path, const ImportCheck& check) {
    // Tested before the primary is judged, so a malformed path is answered as such whatever state
    // the primary is in. The overload called below tests it again because the import may enter
    // there directly.
    if (auto valid = validate_import_path(path); !valid) return std::unexpected(std::move(valid.error()));
    auto primary = judged_primary(manifest, node::MakeMissing::No);
    if (!primary) return std::unexpected(std::move(primary.error()));
    return probe_model_folder(*primary, path, check);
}

std::expected<SourceProbe, router::CommandError> probe_model_folder(const JudgedPrimary& primary_cache,
                                                                    std::string_view path, const ImportCheck& check) {
    if (auto valid = validate_import_path(path); !valid) return std::unexpected(std::move(valid.error()));
    if (auto checked = check(); !checked) return std::unexpected(std::move(checked.error()));

    // Judged entry by entry before any link on it is followed.
    auto chosen = resolve_source_folder(fs::path(path));
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // Points into `chosen`, as `path_choosers` does further down, so `chosen` must stay in place
    // until the probe returns.
    const fs::path* source = &chosen->path;
    const std::string canonical_text = source->string();
    if (!util::is_valid_utf8(canonical_text)) return fail("source path is not valid UTF-8");

    // The primary as judged once by the caller: never resolved by its name here.
    const node::CacheRoots& roots = primary_cache.roots;
    const fs::path& primary = primary_cache.path();
    // Importing a folder that holds the primary would mean copying the cache into itself. The next
    // test refuses only the primary's hub; another folder inside the primary goes on and is
    // classed as `Managed`.
    if (lies_within(primary, *source)) return fail("source folder cannot be the primary cache or contain it");
    if (lies_within(*source, primary / cache::kHubDirName)) {
        return fail("source folder is already inside the managed primary hub");
    }
    const auto [ownership, in_scope] = import_source_scope(roots, *source, primary);
    if (!in_scope) return fail("source folder is outside the fixed browse scope and cache roots");
    const dev_t primary_device = primary_cache.device;

    SourceProbe probe;
    probe.canonical_source = *source;
    const PathChoosers& path_choosers = chosen->choosers;
    protocol::ProbeModelFolderResponse& response = probe.response;
    response.canonical_path = canonical_text;
    response.source_ownership = ownership;

    std::vector<RepositoryRef> repositories;
    // `check` reports a stop as an error, while the reader wants true for "stop", hence the
    // negation.
    SourceRefReader refs(*source, [check] { return !check(); });
    const std::string leaf = source->filename().string();
    // The name alone selects this branch. A folder named like a repository but incomplete is
    // refused; it is not tried as raw weights.
    if (leaf.starts_with(cache::kRepoDirPrefix)) {
        const bool complete = refs.complete(*source);
        if (auto unanswered = refs.unanswered()) return fail(std::move(*unanswered));
        if (!complete) return fail("selected Hugging Face repository is incomplete");
        response.kind = ProbeFolderKind::HubRepository;
        auto ref = repository_ref_from_dir(*source, refs);
        if (!ref) return std::unexpected(std::move(ref.error()));
        repositories.push_back(std::move(*ref));
    } else {
        std::optional<fs::path> hub;
        // The `hub` subfolder is tried first, so for a folder that has both, the repositories
        // lying directly in it are not listed.
        auto nested = is_hub_cache_dir(*source / cache::kHubDirName, check);
        if (!nested) return std::unexpected(std::move(nested.error()));
        if (*nested) {
            hub = *source / cache::kHubDirName;
        } else {
            auto direct = is_hub_cache_dir(*source, check);
            if (!direct) return std::unexpected(std::move(direct.error()));
            if (*direct) hub = *source;
        }
        if (hub) {
            response.kind = ProbeFolderKind::HubCache;
            auto listed = list_hub_repositories(*hub, check, refs);
            if (!listed) return std::unexpected(std::move(listed.error()));
            repositories = std::move(*listed);
        } else {
            response.kind = ProbeFolderKind::RawWeights;
        }
    }

    const protocol::ModeAvailability copy{true, std::nullopt};
    if (response.kind != ProbeFolderKind::RawWeights) {
        bool link_all = true;
        bool move_all = true;
        // Handed to each measurement as the number already listed, so many small repositories
        // share one entry limit.
        std::uint64_t listed = 0;
        for (const RepositoryRef& ref : repositories) {
            auto totals = measure_source_tree(ref.repo_dir, *source, primary_device, false, check, listed,
                                              cache::kSourceEntryLimit, path_choosers);
            if (!totals) return std::unexpected(std::move(totals.error()));
            listed += totals->entries;
            if (!probe.foreign) probe.foreign = totals->foreign;
            auto total = add_source_size(response.total_bytes, totals->total_bytes);
            if (!total) return std::unexpected(std::move(total.error()));
            response.total_bytes = *total;
            const PlanInput input{ref.hf_repo,     ref.revision,      ref.repo_dir,         *source,
                                  *source,         primary_device,    ownership,            totals->total_bytes,
                                  totals->has_absolute_symlink, totals->foreign, totals->own_foreign,
                                  path_choosers};
            auto plan = plan_repository(input, check);
            if (!plan) return std::unexpected(std::move(plan.error()));
            response.repositories.push_back(plan->repository);
            for (const auto& unit : plan->units) {
                // Linking is judged for each unit, moving for each repository as a whole. One that
                // cannot be linked or moved withdraws that mode from the summary for the entire
                // source, though the units and repositories keep their own modes.
                link_all = link_all && unit.modes().link.available;
                response.units.push_back(unit);
            }
            if (response.units.size() > kMaxImportUnits) {
                return fail(fmt::format("source contains more than {} importable units", kMaxImportUnits));
            }
            move_all = move_all && plan->repository.modes.move.available;
            // Moved from last, because the lines above still read the plan's repository and units.
            probe.plans.push_back(std::move(*plan));
        }
        // One foreign repository is enough to withdraw link and move for the whole source, and its
        // reason replaces the general texts.
        if (probe.foreign) {
            const auto foreign = mode_availability(false, foreign_source_reason(*probe.foreign));
            response.modes = ProbeModes{foreign, foreign, copy};
        } else {
            response.modes =
                ProbeModes{mode_availability(link_all, "at least one selected source file is on another filesystem"),
                           mode_availability(move_all, "at least one repository cannot be moved safely"), copy};
        }
        response.repo_count = repositories.size();
        return probe;
    }

    // The repository the import publishes holds the folder's entries and its
    // own: within the bound every reader of the cache keeps, so that the
    // inventory lists what the import published.
    auto totals = measure_source_tree(*source, *source, primary_device, true, check, 0,
                                      cache::kSourceEntryLimit - kRawImportLayoutEntries, path_choosers, true);
    if (!totals) return std::unexpected(std::move(totals.error()));
    // Files reached through links are counted too, so a folder that holds nothing but links to
    // files passes.
    if (totals->file_count == 0) return fail("raw model folder contains no regular files");
    probe.foreign = totals->foreign;
    probe.own_foreign = totals->own_foreign;
    probe.file_choosers = std::move(totals->file_choosers);
    // Made from the canonical path: a folder selected through a link is named after the link's
    // target, not after the link.
    const std::string slug = suggest_model_slug(canonical_text);
    auto source_status = target_status(*source);
    // Looks at the folder itself, since a move renames it as a whole, whereas linking depends on
    // the device of each file and link target. If the status cannot be read, this is false and
    // moving is not offered.
    const bool same_device = source_status && source_status->st_dev == primary_device;
    protocol::ModeAvailability link = mode_availability(totals->same_filesystem, kOtherFilesystemReason);
    protocol::ModeAvailability move;
    // Replaces the filesystem reason, so that the operator learns of the obstacle which remains
    // even on the same device.
    if (probe.foreign) link = mode_availability(false, foreign_source_reason(*probe.foreign));
    // Comes before the foreign test: a referenced source is not moved whoever can change it, and
    // this reason is the one shown.
    if (ownership == SourceOwnership::Referenced) {
        move = mode_availability(false, "referenced cache sources are read-only");
    } else if (probe.foreign) {
        move = mode_availability(false, foreign_source_reason(*probe.foreign));
    } else {
        move = mode_availability(same_device && !totals->has_absolute_symlink,
                                 "source cannot be renamed safely (different filesystem or absolute symlink)");
    }
    const ProbeModes modes{link, move, copy};
    response.units.push_back(protocol::ProbeImportUnit{protocol::ProbeImportUnit::RawWeights{
        import_unit_id("raw_weights", canonical_text, "", ""), slug, totals->total_bytes, modes}});
    response.suggested_slug = slug;
    response.modes = modes;
    response.total_bytes = totals->total_bytes;
    response.repo_count = 1;
    return probe;
}

}  // namespace tamber_worker::model_import
