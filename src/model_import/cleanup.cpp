/*
 * Deletes the units chosen from an earlier probe of a model folder, once the folder is shown to
 * still match that probe. cleanup_model_folder_units judges the primary root and then branches: a
 * raw weights folder is probed again, compared as a whole and removed, while a hub source is
 * reconciled repository by repository into CleanupJob records. Those jobs are carried out only
 * after every repository has passed, so a mismatch in the last one leaves the first untouched. A
 * TreeAccess settles whose rights a removal uses, and units already gone are reported apart from
 * those deleted.
 */
#include "model_import/cleanup.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/source_tree.hpp"
#include "cache/tree_removal.hpp"
#include "util/log.hpp"
#include "model_import/fs_walk.hpp"
#include "model_import/plan.hpp"
#include "model_import/probe.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::model_import {

namespace {

using protocol::ProbeFolderKind;
using protocol::ProbeImportUnit;
using protocol::SourceOwnership;
using Response = protocol::DeleteModelFolderUnitsResponse;
using CleanupResult = std::expected<Response, router::CommandError>;

const log::Target cleanup_logger{"tamber_worker::model_import::cleanup"};

// Removal walks stop here; a probed source is at most 16 levels deep, so
// anything deeper has changed since and is not removed blindly.
constexpr unsigned kRemovalDepthLimit = kMaxSourceDepth + 2;

// The outcome of reconciling one repository with its probe. present and absent split the selected
// ids by whether the fresh plan still has them; unselected ids are in neither. A repository that
// is gone from disk has absent ids only, with no path and no plan.
struct CleanupJob {
    std::string hf_repo;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::optional<fs::path> repo_path;
    std::optional<RepositoryPlan> plan;
    bool remove_whole = false;
    // Someone besides root and the worker's user can change the repository
    // itself (files its links reach elsewhere aside: nothing is removed
    // through a link): it is removed with that user's rights only.
    std::optional<ForeignTree> foreign;
};

// A source that is gone cannot be probed again, so its probed path is put to the current roots
// instead. The ownership must be the one the probe saw and must not be Referenced; otherwise units
// could be reported as absent for a path this worker has no say over.
std::expected<void, router::CommandError> check_absent_source_authorized(const JudgedPrimary& primary,
                                                                         const protocol::ProbeModelFolderResponse& expected) {
    const auto [ownership, authorized] = import_source_scope(primary.roots, expected.canonical_path, primary.path());
    if (!authorized || ownership != expected.source_ownership || ownership == SourceOwnership::Referenced) {
        return fail("absent cleanup source is no longer authorized by its probed roots");
    }
    return {};
}

// Climbs from dir and stops below root, which is itself never removed. With root at snapshots/r
// and dir at snapshots/r/a/b, b goes first, then a if that left it empty, and then dir equals root
// and the loop ends. A folder that is already gone counts as removed, and the climb goes on.
std::expected<void, router::CommandError> remove_empty_dirs_upward(fs::path dir, const fs::path& root,
                                                                   const TreeAccess& access) {
    while (!dir.empty() && dir != root && lies_strictly_within(dir, root)) {
        if (auto removed = access.remove(dir, true); !removed) {
            const int error = removed.error();
            // POSIX lets rmdir report a folder that still has entries with either code. That is
            // the normal end of the climb, not a failure.
            if (error == ENOTEMPTY || error == EEXIST) return {};
            if (error != ENOENT) {
                return fail(fmt::format("cannot remove empty cleanup directory {}: {}", dir.string(), system_text(error)));
            }
        }
        dir = dir.parent_path();
    }
    return {};
}

// Searches the tree under dir for a link that resolves to blob. A folder that is gone holds no
// references, but a listing that fails for another reason is an error rather than false, because
// false lets remove_partial delete the blob.
std::expected<bool, router::CommandError> blob_is_referenced(const fs::path& dir, const fs::path& blob, unsigned depth) {
    if (depth > kMaxSourceDepth) return fail(fmt::format("snapshot tree exceeds the maximum depth of {}", kMaxSourceDepth));
    auto names = list_dir_names(dir, false);
    if (!names) {
        if (!names.error().at_entry && names.error().error == ENOENT) return false;
        const auto text = system_text(names.error().error);
        return fail(names.error().at_entry ? fmt::format("cannot inspect snapshot reference: {}", text)
                                           : fmt::format("cannot inspect snapshot references: {}", text));
    }
    for (const std::string& name : *names) {
        if (cache::stopping_for_shutdown()) return fail(std::string(kShutdownStopText));
        const fs::path path = dir / name;
        auto status = entry_status(path);
        if (!status) return fail(fmt::format("cannot inspect snapshot reference: {}", system_text(status.error())));
        if (S_ISLNK(status->st_mode)) {
            auto resolved = canonical_path(path);
            if (resolved && *resolved == blob) return true;
        } else if (S_ISDIR(status->st_mode)) {
            auto nested = blob_is_referenced(path, blob, depth + 1);
            // An error and a hit both end the search; only a clear "no" moves on to the next
            // entry.
            if (!nested || *nested) return nested;
        }
    }
    return false;
}

// Compares kind, id and size first, then the fields of that kind. The index test keeps the
// std::get calls on probed from throwing. Whatever is neither of the first two kinds is read as
// RawWeights, so a kind added to the variant needs its own branch above that.
bool probed_unit_equal(const ProbeImportUnit& planned, const ProbeImportUnit& probed) {
    if (planned.variant.index() != probed.variant.index()) return false;
    if (planned.id() != probed.id() || planned.size_bytes() != probed.size_bytes()) return false;
    if (const auto* a = std::get_if<ProbeImportUnit::Repository>(&planned.variant)) {
        const auto& b = std::get<ProbeImportUnit::Repository>(probed.variant);
        return a->label == b.label && a->hf_repo == b.hf_repo && a->revision == b.revision;
    }
    if (const auto* a = std::get_if<ProbeImportUnit::GgufQuant>(&planned.variant)) {
        const auto& b = std::get<ProbeImportUnit::GgufQuant>(probed.variant);
        return a->label == b.label && a->hf_repo == b.hf_repo && a->revision == b.revision &&
               a->group_key == b.group_key && a->weight_bytes == b.weight_bytes && a->shared_bytes == b.shared_bytes &&
               a->shard_count == b.shard_count;
    }
    const auto& a = std::get<ProbeImportUnit::RawWeights>(planned.variant);
    const auto& b = std::get<ProbeImportUnit::RawWeights>(probed.variant);
    return a.label == b.label;
}

// Who removes in a source: the worker itself, or for a source someone else
// can change that user, beneath the source folder.
std::expected<std::shared_ptr<const TreeAccess>, router::CommandError> removal_access(
    const fs::path& source, const std::optional<ForeignTree>& foreign) {
    if (!foreign) return TreeAccess::worker();
    auto access = TreeAccess::as_owner(source, foreign->owner);
    if (!access) return fail(access.error());
    return std::move(*access);
}

// Requires expected to hold its one unit, as front() is read at once. A source that is gone is
// reported as already absent after the authorisation check; one that is there is probed afresh and
// removed only if nothing differs.
CleanupResult cleanup_raw_source(const std::string& path, const protocol::ProbeModelFolderResponse& expected,
                                 const std::set<std::string>& selected, const JudgedPrimary& primary) {
    const std::string id = expected.units.front().id();
    auto status = entry_status(path);
    if (!status) {
        if (status.error() != ENOENT) {
            return fail(fmt::format("cannot inspect cleanup source: {}", system_text(status.error())));
        }
        if (auto authorized = check_absent_source_authorized(primary, expected); !authorized) {
            return std::unexpected(std::move(authorized.error()));
        }
        return Response{{}, {id}};
    }
    auto probe = probe_model_folder(primary, path, until_shutdown());
    if (!probe) return std::unexpected(std::move(probe.error()));
    // Compares the two responses as whole values rather than by picked fields, so a difference in
    // anything they carry stops the removal.
    if (probe->response.to_value() != expected.to_value()) return fail("model-folder cleanup source changed since the probe");
    if (!selected.contains(id)) return std::unexpected(router::CommandError::bad_payload("raw cleanup must select its only unit"));
    auto access = removal_access(probe->canonical_source, probe->own_foreign);
    if (!access) return std::unexpected(std::move(access.error()));
    // Removes the path the fresh probe resolved, not the caller's spelling of it, so what was
    // compared is what goes.
    if (auto removed = remove_tree_without_following(probe->canonical_source, kRemovalDepthLimit, **access); !removed) {
        return fail(fmt::format("cannot remove raw model source: {}", removed.error()));
    }
    return Response{{id}, {}};
}

// Tells files that stand for weights from leftovers such as a config. The GGUF half passes over
// projector files.
bool is_weights_file_for_tolerance(const PlannedFile& file) {
    return is_weight_file(file.rel_path) || (is_gguf_file(file.rel_path) && !is_projector_file(file.rel_path));
}

// Removes the files that belong only to the units in job.present from the planned revision, then
// each blob that no snapshot links to any more. It checks and deletes file by file, so a failure
// leaves the earlier files of the list removed.
std::expected<void, router::CommandError> remove_partial(const CleanupJob& job, const TreeAccess& access) {
    if (!job.plan) return fail(fmt::format("repository {} has no selected files left to remove", job.hf_repo));
    const RepositoryPlan& plan = *job.plan;
    const fs::path snapshot = plan.repo_dir / "snapshots" / plan.repository.revision;
    const fs::path blobs = plan.repo_dir / "blobs";
    // Files shared with a unit that stays (the config and tokenizer of the
    // other quantisations) stay with it.
    std::set<std::size_t> kept;
    std::vector<std::size_t> indices;
    for (const UnitSelection& selection : plan.selections) {
        const bool removed = std::ranges::find(job.present, selection.unit_id) != job.present.end();
        auto& into = selection.file_indices;
        if (removed) {
            indices.insert(indices.end(), into.begin(), into.end());
        } else {
            kept.insert(into.begin(), into.end());
        }
    }
    // Units can share files, so the list is made unique before the kept files are dropped.
    // Removing a unit with files 0, 1 and 2 while another keeps 0 and 1 leaves just 2. An index
    // left in twice would fail on its second turn, its entry being gone by then.
    std::ranges::sort(indices);
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    std::erase_if(indices, [&](std::size_t index) { return kept.contains(index); });
    for (const std::size_t index : indices) {
        if (cache::stopping_for_shutdown()) return fail(std::string(kShutdownStopText));
        if (index >= plan.files.size()) return fail("cleanup unit references an absent file");
        const PlannedFile& file = plan.files[index];
        const fs::path entry = snapshot / file.rel_path;
        const std::string shown = entry.string();
        // Describes the entry itself, so a link shows as a link; resolved and target below
        // describe the file behind it. Both views are needed, as the link and its blob are removed
        // separately.
        auto status = entry_status(entry);
        if (!status) return fail(fmt::format("cannot inspect cleanup entry {}: {}", shown, system_text(status.error())));
        auto resolved = canonical_path(entry);
        if (!resolved) return fail(fmt::format("cannot resolve cleanup entry {}: {}", shown, system_text(resolved.error())));
        auto target = target_status(*resolved);
        if (!target) {
            return fail(fmt::format("cannot inspect cleanup entry target {}: {}", shown, system_text(target.error())));
        }
        // Checked again right before the removal, since time has passed since the plan was made.
        // The entry must still lead to the planned file, and that must be a regular file of the
        // planned size.
        auto expected_target = canonical_path(file.source_path);
        if (!expected_target || *resolved != *expected_target || !S_ISREG(target->st_mode) ||
            static_cast<std::uint64_t>(target->st_size) != file.size_bytes) {
            return fail(fmt::format("cleanup entry {} changed after reconciliation", shown));
        }
        // The entry goes before its blob. The other way round, the reference search below would
        // still find this very link and keep the blob, and a stop in between would leave a
        // dangling link.
        if (auto removed = access.remove(entry, false); !removed) {
            return fail(fmt::format("cannot remove cleanup entry {}: {}", shown, system_text(removed.error())));
        }
        if (auto pruned = remove_empty_dirs_upward(entry.parent_path(), snapshot, access); !pruned) return pruned;
        // A plain file held its own bytes and is done. A link that leads outside this repository's
        // blobs folder loses only the link, and its target stays.
        if (!S_ISLNK(status->st_mode) || !lies_strictly_within(*resolved, blobs)) continue;
        // Starts at the folder above all revisions, not at this one: if two revisions link to the
        // same config blob, removing it from one must leave it for the other.
        auto referenced = blob_is_referenced(plan.repo_dir / "snapshots", *resolved, 0);
        if (!referenced) return std::unexpected(std::move(referenced.error()));
        if (*referenced) continue;
        if (auto removed = access.remove(*resolved, false); !removed) {
            // Someone else having removed the blob is the wanted result, so it is not an error.
            if (removed.error() == ENOENT) continue;
            return fail(fmt::format("cannot remove unreferenced cleanup blob {}: {}", resolved->string(),
                                    system_text(removed.error())));
        }
        if (auto pruned = remove_empty_dirs_upward(resolved->parent_path(), blobs, access); !pruned) return pruned;
    }
    return {};
}

// What a removal pass that failed half way had already removed: the reply
// carries only the error, so the operator learns it from the log.
void log_partial_removal(const Response& response, const router::CommandError& error) {
    if (response.deleted_unit_ids.empty()) return;
    cleanup_logger.warn("model-folder cleanup failed after removing some units",
                {{"removed", fmt::format("{}", fmt::join(response.deleted_unit_ids, ","))}, {"error", error.display()}});
}

// Works in stages: resolve and authorise the source, look for repositories the probe did not see,
// reconcile each known one, open the access for foreign owners, and only then delete. The stages
// before the last remove nothing, so an error from them means the source is as it was found.
CleanupResult cleanup_hub_source(const std::string& path, const protocol::ProbeModelFolderResponse& expected,
                                 const std::set<std::string>& selected, const std::vector<std::string>& selected_ids,
                                 const JudgedPrimary& primary) {
    // Judged entry by entry before any link on it is followed, as the probe judged it.
    PathJudge judge;
    auto chosen = judge.resolve(path);
    const std::expected<fs::path, int> source =
        chosen ? std::expected<fs::path, int>(chosen->path) : std::unexpected(chosen.error());
    const PathChoosers path_choosers = chosen ? chosen->choosers : PathChoosers{};
    if (!source) {
        if (source.error() != ENOENT) return fail(fmt::format("cannot resolve cleanup source: {}", system_text(source.error())));
        if (auto authorized = check_absent_source_authorized(primary, expected); !authorized) {
            return std::unexpected(std::move(authorized.error()));
        }
        // With the source gone, the request can succeed only if nothing was meant to stay: 2 ids
        // selected out of 3 expected is an error. The counts stand in for the sets, so
        // selected_ids must name each unit once.
        if (selected_ids.size() != expected.units.size()) {
            return fail("cleanup source disappeared while unselected units were expected to remain");
        }
        return Response{{}, selected_ids};
    }
    if (source->string() != expected.canonical_path) return fail("cleanup source no longer resolves to its probed path");
    const auto [ownership, authorized] = import_source_scope(primary.roots, *source, primary.path());
    if (!authorized || ownership != expected.source_ownership) {
        return fail("cleanup source ownership or authorized roots changed since the probe");
    }
    if (ownership == SourceOwnership::Referenced) return fail("referenced cache sources are read-only");

    // Groups the probed repositories by the folder they lie in, so each folder is listed once. A
    // source_relative_path of "hub/models--a--b" gives the parent hub under the source and the
    // name models--a--b. For "." the source is itself the repository, and there are no siblings to
    // check.
    std::map<fs::path, std::set<std::string>> names_by_parent;
    for (const auto& repository : expected.repositories) {
        if (repository.source_relative_path == ".") continue;
        const fs::path repo = *source / repository.source_relative_path;
        if (!repo.has_parent_path()) return fail("cleanup repository has no parent");
        if (!repo.has_filename()) return fail("cleanup repository has no name");
        names_by_parent[repo.parent_path()].insert(repo.filename().string());
    }
    for (const auto& [parent, names] : names_by_parent) {
        auto entries = list_dir_names(parent, false);
        if (!entries) {
            // A missing parent is left to the loop over the repositories below, which knows
            // whether the units in it were all selected.
            if (!entries.error().at_entry && entries.error().error == ENOENT) continue;
            const auto text = system_text(entries.error().error);
            return fail(entries.error().at_entry ? fmt::format("cannot inspect cleanup repository: {}", text)
                                                 : fmt::format("cannot inspect cleanup repository parent: {}", text));
        }
        for (const std::string& name : *entries) {
            if (cache::stopping_for_shutdown()) return fail(std::string(kShutdownStopText));
            // Marker files beside repositories ("models--….tmbr.lock") are no
            // repositories; the probe drops plain files the same way.
            auto status = entry_status(parent / name);
            // An entry whose status cannot be read is not skipped; it goes on to the name test.
            if (status && S_ISREG(status->st_mode)) continue;
            // The prefix is tested on the lossy text, but the lookup uses the raw name, so two
            // names that differ only in invalid bytes are not taken for one another.
            if (util::utf8_lossy(name).starts_with("models--") && !names.contains(name)) {
                return fail("cleanup source contains a new repository since the probe");
            }
        }
    }

    // The pointers lead into expected.units, which belongs to the caller and outlives the map.
    std::unordered_map<std::string, const ProbeImportUnit*> lookup;
    for (const auto& unit : expected.units) lookup.emplace(unit.id(), &unit);

    std::vector<CleanupJob> jobs;
    // The repositories' refs, read with their owners' rights where others can change them.
    SourceRefReader refs(*source);
    for (const auto& repository : expected.repositories) {
        std::vector<std::string> selected_in_repo;
        for (const std::string& id : repository.unit_ids) {
            if (selected.contains(id)) selected_in_repo.push_back(id);
        }
        // A repository without units also counts as fully selected (0 of 0), but its job has no
        // present ids and so removes nothing.
        const bool all_selected = selected_in_repo.size() == repository.unit_ids.size();
        const fs::path dir = repository.source_relative_path == "." ? *source : *source / repository.source_relative_path;
        auto status = entry_status(dir);
        if (!status) {
            if (status.error() != ENOENT) {
                return fail(fmt::format("cannot inspect cleanup repository {}: {}", repository.hf_repo,
                                        system_text(status.error())));
            }
            if (!all_selected) {
                return fail(fmt::format("repository {} disappeared while unselected units were expected to remain",
                                        repository.hf_repo));
            }
            std::ranges::sort(selected_in_repo);
            jobs.push_back({repository.hf_repo, {}, std::move(selected_in_repo), std::nullopt, std::nullopt, false});
            continue;
        }
        // A link in the repository's place fails here too, even if it leads to a folder, because
        // entry_status reports the link itself.
        if (!S_ISDIR(status->st_mode)) return fail(fmt::format("cleanup repository {} is not a real directory", repository.hf_repo));
        auto repo_path = canonical_path(dir);
        if (!repo_path) {
            return fail(fmt::format("cannot resolve cleanup repository {}: {}", repository.hf_repo,
                                    system_text(repo_path.error())));
        }
        // The path has its links resolved by now, so this catches a repository that really lies
        // elsewhere. Equality is allowed for the "." case, where the source is the repository.
        if (*repo_path != *source && !lies_within(*repo_path, *source)) {
            return fail(fmt::format("cleanup repository {} escaped the selected source", repository.hf_repo));
        }
        auto ref = repository_ref_from_dir(*repo_path, refs);
        if (!ref) return std::unexpected(std::move(ref.error()));
        if (ref->hf_repo != repository.hf_repo || ref->revision != repository.revision) {
            return fail(fmt::format("repository {} changed identity since the cleanup probe", repository.hf_repo));
        }
        auto totals = measure_source_tree(*repo_path, *source, primary.device, false, until_shutdown(), 0,
                                          cache::kSourceEntryLimit, path_choosers);
        if (!totals) return std::unexpected(std::move(totals.error()));
        // Only growth is refused. Less content than the probe saw is expected when units have gone
        // since, and the unit checks below deal with them: with 10 GB probed, 6 GB passes here and
        // 11 GB fails.
        if (totals->total_bytes > repository.size_bytes) {
            return fail(fmt::format("repository {} contains new content since the cleanup probe", repository.hf_repo));
        }
        const PlanInput input{repository.hf_repo,           repository.revision, *repo_path,
                              *source,                      *source,             primary.device,
                              ownership,                    totals->total_bytes, totals->has_absolute_symlink,
                              totals->foreign,              totals->own_foreign, path_choosers};
        auto plan = plan_repository(input, until_shutdown());
        std::optional<RepositoryPlan> kept_plan;
        if (!plan) {
            // A repository that no longer yields a plan is accepted in one case: all its units are
            // selected, its root was not fully listed, and its snapshot holds nothing but folders.
            // kept_plan then stays empty and every selected id ends up as absent. Otherwise the
            // error of the plan is returned.
            if (!all_selected || repository.root_fully_listed) return std::unexpected(std::move(plan.error()));
            // Read beneath the repository folder as its refs were.
            auto empty = refs.snapshot_holds_folders_only(*repo_path, repository.revision, kRemovalDepthLimit);
            if (!empty) return std::unexpected(std::move(empty.error()));
            if (!*empty) return std::unexpected(std::move(plan.error()));
        } else {
            // Full listing is one of the two conditions for removing the repository whole, so it
            // must not have changed since the probe.
            if (plan->repository.root_fully_listed != repository.root_fully_listed) {
                return fail(fmt::format("repository {} root coverage changed since the cleanup probe", repository.hf_repo));
            }
            const bool has_new = std::ranges::any_of(plan->units, [&](const ProbeImportUnit& unit) {
                return std::ranges::find(repository.unit_ids, unit.id()) == repository.unit_ids.end();
            });
            if (has_new) {
                // A new unit id is accepted only if every probed unit was a selected GGUF
                // quantisation and no weights are among the planned files, as when the
                // quantisations are gone and their leftovers now plan as another unit. A new unit
                // with weights is refused.
                const bool tolerated =
                    all_selected &&
                    std::ranges::all_of(repository.unit_ids,
                                        [&](const std::string& id) {
                                            const auto found = lookup.find(id);
                                            return found != lookup.end() &&
                                                   std::holds_alternative<ProbeImportUnit::GgufQuant>(found->second->variant);
                                        }) &&
                    std::ranges::none_of(plan->files, is_weights_file_for_tolerance);
                if (!tolerated) return fail(fmt::format("repository {} contains a new unit since the cleanup probe", repository.hf_repo));
            }
            for (const std::string& id : repository.unit_ids) {
                const auto found = lookup.find(id);
                if (found == lookup.end()) return fail("cleanup repository references an absent expected unit");
                const auto planned = std::ranges::find_if(plan->units, [&](const ProbeImportUnit& unit) { return unit.id() == id; });
                // A selected unit that is gone is fine and is counted as absent below. An
                // unselected one was meant to stay, so its loss stops the cleanup.
                if (planned == plan->units.end()) {
                    if (!selected.contains(id)) return fail(fmt::format("unselected cleanup unit {} disappeared since the probe", id));
                    continue;
                }
                if (!probed_unit_equal(*planned, *found->second)) return fail(fmt::format("cleanup unit {} changed since the probe", id));
            }
            kept_plan = std::move(*plan);
        }
        // Whole removal needs both conditions: every unit selected, and a root the probe listed in
        // full, so that no unlisted file is swept away with it. If either fails, remove_partial
        // takes the planned files one by one.
        CleanupJob job{repository.hf_repo, {}, {}, *repo_path, std::nullopt, all_selected && repository.root_fully_listed,
                       totals->own_foreign};
        // Must run before kept_plan is moved into the job below, since it sorts the ids by what
        // that plan contains.
        for (const std::string& id : selected_in_repo) {
            const bool planned = kept_plan && std::ranges::any_of(kept_plan->units, [&](const ProbeImportUnit& unit) {
                return unit.id() == id;
            });
            (planned ? job.present : job.absent).push_back(id);
        }
        std::ranges::sort(job.present);
        std::ranges::sort(job.absent);
        job.plan = std::move(kept_plan);
        jobs.push_back(std::move(job));
    }

    // Each repository someone else can change is removed with its own
    // owner's rights: one child per user, shared by that user's repositories.
    std::map<uid_t, std::shared_ptr<const TreeAccess>> foreign_access;
    for (const CleanupJob& job : jobs) {
        // Opened before the first deletion, so an owner whose access cannot be had fails the
        // request with nothing removed. The conditions must match those of the removal loop, whose
        // at() throws for an owner left out here.
        if (!job.foreign || job.present.empty() || foreign_access.contains(job.foreign->owner)) continue;
        auto access = removal_access(*source, job.foreign);
        if (!access) return std::unexpected(std::move(access.error()));
        foreign_access.emplace(job.foreign->owner, std::move(*access));
    }
    Response response;
    for (const CleanupJob& job : jobs) {
        // Recorded before the skip below, so a job with nothing to remove still reports its absent
        // units.
        response.already_absent_unit_ids.insert(response.already_absent_unit_ids.end(), job.absent.begin(), job.absent.end());
        if (job.present.empty()) continue;
        const TreeAccess& access = job.foreign ? *foreign_access.at(job.foreign->owner) : *TreeAccess::worker();
        if (job.remove_whole) {
            if (!job.repo_path) return fail(fmt::format("cleanup repository {} disappeared after reconciliation", job.hf_repo));
            if (auto removed = remove_tree_without_following(*job.repo_path, kRemovalDepthLimit, access); !removed) {
                auto failure = router::CommandError::message(
                    fmt::format("cannot remove fully listed repository {}: {}", job.hf_repo, removed.error()));
                log_partial_removal(response, failure);
                return std::unexpected(std::move(failure));
            }
        } else if (auto removed = remove_partial(job, access); !removed) {
            // If the access reports itself unanswered, that text replaces the error of the step
            // that failed, as remove_tree_without_following does for foreign trees.
            auto failure = access.unanswered() ? router::CommandError::message(*access.unanswered()) : removed.error();
            log_partial_removal(response, failure);
            return std::unexpected(std::move(failure));
        }
        // Added only when the whole job is done, so the log of a later failure lists finished
        // repositories and leaves out the one that failed half way.
        response.deleted_unit_ids.insert(response.deleted_unit_ids.end(), job.present.begin(), job.present.end());
    }
    // The lists were filled in repository order; sorting makes the reply independent of it.
    std::ranges::sort(response.deleted_unit_ids);
    std::ranges::sort(response.already_absent_unit_ids);
    return response;
}

// The names in the folder open at `fd` (taken).
std::expected<std::vector<std::string>, int> names_in(util::UniqueFd fd) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::fdopendir(fd.get()), ::closedir);
    // fdopendir takes the descriptor over only on success. On failure fd still owns and closes it;
    // afterwards closedir does, so fd has to let go of it or it would be closed twice.
    if (!handle) return std::unexpected(errno);
    (void)fd.release();
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Cleared before each call, errno tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(errno);
            return names;
        }
        const std::string_view name(entry->d_name);
        // Keeping these two would send the recursive removal back into the same folder and up into
        // its parent.
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

// The same with another user's rights: each folder is opened by that user
// beneath the source without following a link, a link is removed as a link.
std::expected<void, std::string> remove_foreign_tree_at(const TreeAccess& access, const fs::path& path, unsigned depth,
                                                        unsigned depth_limit) {
    // Opening the path as a folder doubles as the type test: ENOTDIR or ELOOP means a file or a
    // link, which is removed as an entry, and ENOENT means there is nothing left to do.
    auto folder = access.open(path, O_RDONLY | O_DIRECTORY);
    if (!folder) {
        if (folder.error() == ENOENT) return {};
        if (folder.error() != ENOTDIR && folder.error() != ELOOP) return std::unexpected(system_text(folder.error()));
        if (auto removed = access.remove(path, false); !removed && removed.error() != ENOENT) {
            return std::unexpected(system_text(removed.error()));
        }
        return {};
    }
    // Tested after the open, so it stops folders only: a file one level past the limit is still
    // removed, a folder there ends the walk with an error.
    if (depth > depth_limit) return std::unexpected(fmt::format("tree exceeds the maximum depth of {}", depth_limit));
    // names_in reads the whole list and closes the folder before the recursion starts. A deep tree
    // therefore holds no descriptor open per level, and no listing is under way while its entries
    // are removed.
    auto names = names_in(std::move(*folder));
    if (!names) return std::unexpected(system_text(names.error()));
    for (const std::string& name : *names) {
        if (cache::stopping_for_shutdown()) return std::unexpected(std::string(kShutdownStopText));
        if (auto removed = remove_foreign_tree_at(access, path / name, depth + 1, depth_limit); !removed) return removed;
    }
    // Comes last because a folder can be removed only once it is empty. An entry added since the
    // listing makes this fail rather than be deleted unseen.
    if (auto removed = access.remove(path, true); !removed && removed.error() != ENOENT) {
        return std::unexpected(system_text(removed.error()));
    }
    return {};
}

// A tree only root or the worker's user can change, or others may only add
// to: removed by the worker entry by entry beneath the folder above it, opened
// from `/` without following a link, never by whole paths.
std::expected<void, std::string> remove_own_tree_at(const fs::path& path) {
    // Normalised as text, without following links, before it is split into the folder to open and
    // the name to remove in it.
    const fs::path normal = path.lexically_normal();
    auto parent = cache::open_folder_without_links(normal.parent_path());
    if (!parent) {
        // With the folder above gone, the tree is gone as well, which counts as success.
        if (parent.error().error == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(parent.error().display());
    }
    auto removed = cache::remove_own_tree(parent->get(), normal.filename().native(), normal);
    if (!removed) return std::unexpected(removed.error().display());
    return {};
}

}  // namespace

// Chooses the walk by whose rights access carries. depth_limit bounds the foreign walk only; the
// worker's own removal does not take it. A tree that is already gone is a success in the foreign
// walk, and so is a missing parent folder in the worker's own.
std::expected<void, std::string> remove_tree_without_following(const fs::path& path, unsigned depth_limit,
                                                               const TreeAccess& access) {
    if (access.foreign()) {
        auto removed = remove_foreign_tree_at(access, path, 0, depth_limit);
        if (auto unanswered = access.unanswered(); !removed && unanswered) return std::unexpected(std::move(*unanswered));
        return removed;
    }
    return remove_own_tree_at(path);
}

std::expected<Response, router::CommandError> cleanup_model_folder_units(const std::string& path,
                                                                         const protocol::ProbeModelFolderResponse& expected,
                                                                         const std::vector<std::string>& selected_unit_ids,
                                                                         const std::optional<node::Manifest>& manifest) {
    // A refused primary is answered before the source is looked at: nothing
    // is removed against roots no folder could serve as.
    auto primary = judged_primary(manifest, node::MakeMissing::No);
    if (!primary) return std::unexpected(std::move(primary.error()));
    // The set answers membership tests. The hub path gets the original list as well, for its count
    // and for the ids it reports when the source is gone.
    const std::set<std::string> selected(selected_unit_ids.begin(), selected_unit_ids.end());
    // The kind recorded by the probe picks the branch, not the folder's present state; each branch
    // then checks the folder against the probe itself.
    if (expected.kind == ProbeFolderKind::RawWeights) return cleanup_raw_source(path, expected, selected, *primary);
    return cleanup_hub_source(path, expected, selected, selected_unit_ids, *primary);
}

}  // namespace tamber_worker::model_import
