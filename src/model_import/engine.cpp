/*
 * Carries out one import as a coroutine. run_import_operation wraps run_model_import, which judges
 * the primary, opens its staging area and then branches: a vanished move source is verified
 * against the hub, a move of repositories is reconciled with what an earlier attempt left, and
 * anything else is probed again and compared with the request. Repositories then go through
 * import_selected_units and place_selected_units, raw weights through private_import. File work
 * runs in blocking jobs that share the ImportOperation, which carries cancellation, primary, area
 * and owner accesses. Destinations are judged and changed under their target lock, and one
 * repository's failure is listed beside the others' results.
 */
#include "model_import/engine.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/tree_removal.hpp"
#include "cache/plan_publish.hpp"
#include "cache/repository.hpp"
#include "cache/staging_area.hpp"
#include "cache/repo_watch.hpp"
#include "protocol/envelope.hpp"
#include "util/log.hpp"
#include "model_import/fs_walk.hpp"
#include "model_import/private_import.hpp"
#include "model_import/probe.hpp"
#include "model_import/publish.hpp"
#include "model_import/published_bytes.hpp"
#include "model_import/source_reads.hpp"
#include "model_import/staging_files.hpp"
#include "node/storage_roots.hpp"
#include "router/events.hpp"
#include "cache/target_locks.hpp"
#include "transfer/activity_progress.hpp"
#include "cache/weights_manifest.hpp"
#include "util/blocking.hpp"
#include "util/exception_text.hpp"
#include "util/utf8.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::model_import {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::ImportMode;
using protocol::ProbeFolderKind;

namespace {

const log::Target engine_logger{"tamber_worker::model_import::engine"};

// The returned check refers to the operation without owning it, so it must not outlive it. The
// callers here build it inside jobs that hold the operation by shared pointer.
ImportCheck cancellation_check(const ImportOperation& operation) {
    return [&operation] { return check_import_cancelled(operation); };
}

// Runs a blocking job of the import; a job that throws ends as `TaskFailed`.
template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> import_job(const ImportOperation& operation, std::string context, Job job) {
    using Result = std::invoke_result_t<Job&>;
    // Kept outside the try block so that the exception outlives its handler and is turned into
    // text after it, where the coroutine returns.
    std::exception_ptr failure;
    try {
        // The job is moved away to run elsewhere while this coroutine is suspended, so a job
        // should own what it reads. The callers capture copies and shared pointers for that
        // reason.
        Result result = co_await util::run_blocking(operation.context().blocking.get(), std::move(job));
        // A failure the job returned passes through show_held_folders before the caller sees it;
        // one the job threw skips this and becomes `TaskFailed` below.
        if (!result) show_held_folders(operation, result.error());
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return Result(std::unexpected(ModelImportError::task_failed(std::move(context), util::exception_text(failure))));
}

// The target lock of a repository in the primary cache, or `Cancelled` when
// the operation is cancelled first.
asio::awaitable<ImportResult<cache::ModelTargetPermit>> hold_target(ImportOperation& operation,
                                                                      const std::string& repo_id) {
    // A failure to obtain the lock object itself is reported as TargetLock, the kind that
    // ends_import treats as the end of the whole import and not of one repository.
    auto lock = cache::model_target_lock(repo_id, cache::ModelTarget::Primary);
    if (!lock) co_return std::unexpected(ModelImportError::target_lock(lock.error()));
    if (operation.cancelled()) co_return std::unexpected(ModelImportError::cancelled());
    // Waits for the permit and for the cancellation at once. Index 0 means the permit was won and
    // is handed to the caller, who must keep it alive as long as the destination has to stay
    // locked. Index 1 means the cancellation came first, and Asio then cancels the losing wait, so
    // a cancelled import does not go on queueing for the lock.
    auto first = co_await ((*lock)->acquire() || operation.wait_cancelled());
    if (first.index() == 1) co_return std::unexpected(ModelImportError::cancelled());
    co_return std::move(std::get<0>(first));
}

// A source another user can change is read only with that user's rights,
// beneath the source folder probed: the child that holds them is started
// once per such user for the import.
asio::awaitable<ImportResult<>> use_owner_rights(std::shared_ptr<ImportOperation> operation, uid_t owner) {
    // Repeated calls for one user cost nothing, so callers may go through their repositories one
    // after another without keeping track of whose rights they already asked for.
    if (operation->owner_access(owner)) co_return ImportResult<>{};
    // The access lives in the operation, which its waits look at; the look
    // at the folder before the child reaches it waits as every walk of the
    // source does, holding the operation while it may still run.
    auto job = [operation, owner]() -> ImportResult<std::shared_ptr<const TreeAccess>> {
        const fs::path base(operation->request().expected.canonical_path);
        return walk_import_source<std::shared_ptr<const TreeAccess>>(
            *operation, base, [operation, base, owner]() -> ImportResult<std::shared_ptr<const TreeAccess>> {
                // A plain pointer on purpose. The access is stored in the operation afterwards, so
                // an owning pointer kept inside it would make the two keep each other alive. The
                // surrounding closure owns the operation while this job runs.
                const OwnerWait wait{[held = operation.get()] { return held->cancelled(); }};
                auto access = TreeAccess::as_owner(base, owner, wait);
                if (!access) return std::unexpected(ModelImportError::io(access.error()));
                return std::move(*access);
            });
    };
    auto access = co_await import_job(*operation, "model import source access task failed", std::move(job));
    if (!access) co_return std::unexpected(std::move(access.error()));
    operation->use_owner_access(owner, std::move(*access));
    co_return ImportResult<>{};
}

// The rights of every user who could have chosen the path of a file the
// selected units of `plan` bring (`PlannedFile::choosers`).
asio::awaitable<ImportResult<>> use_file_owners_rights(std::shared_ptr<ImportOperation> operation,
                                                       const RepositoryPlan& plan, const std::set<std::string>& selected) {
    // Collected as a set first, so that a user behind many files is asked for once. With file 0
    // chosen by user 1000 and file 2 by users 1000 and 1001, the set is {1000, 1001} and two
    // accesses are requested.
    std::set<uid_t> owners;
    for (const UnitSelection& selection : plan.selections) {
        if (!selected.contains(selection.unit_id)) continue;
        for (const std::size_t index : selection.file_indices) {
            // An index beyond the planned files is passed over here because this step gathers
            // users and nothing else; import_selected_units refuses the same index with an error
            // before it stages anything.
            if (index >= plan.files.size()) continue;
            const std::set<uid_t>& users = plan.files[index].choosers.users;
            owners.insert(users.begin(), users.end());
        }
    }
    // The first user whose rights cannot be had stops the loop with that error. Accesses gained
    // before it stay in the operation.
    for (const uid_t owner : owners) {
        if (auto access = co_await use_owner_rights(operation, owner); !access) co_return access;
    }
    co_return ImportResult<>{};
}

// Cancellation and an unusable lock registry end the whole import; any other
// failure concerns its repository only.
bool ends_import(const ModelImportError& error) {
    return error.kind() == ModelImportError::Kind::Cancelled || error.kind() == ModelImportError::Kind::TargetLock;
}

// One selected unit is enough: a repository with units a and b counts as selected when only b was
// chosen. A repository without units is never selected.
bool is_selected(const std::set<std::string>& selected, const std::vector<std::string>& ids) {
    return std::ranges::any_of(ids, [&](const std::string& id) { return selected.contains(id); });
}

std::string_view mode_text(ImportMode mode) { return protocol::import_mode_name(mode); }

// The result refers into `modes`, which has to live as long as it is used. The switch has no
// default, so compilers can warn when a mode is added; the return after it covers a value outside
// the enumeration.
const protocol::ModeAvailability& mode_of(const protocol::ProbeModes& modes, ImportMode mode) {
    switch (mode) {
    case ImportMode::Link: return modes.link;
    case ImportMode::Move: return modes.move;
    case ImportMode::Copy: return modes.copy;
    }
    return modes.copy;
}

// The worker's own repository folder `name` in the hub the area holds,
// opened from the hub's descriptor; none when the name is free. Another
// user's entry or a link at the name is refused, never entered.
ImportResult<std::optional<cache::Repository>> open_destination(const cache::StagingArea& area, const std::string& name) {
    auto opened = cache::Repository::open(area.hub_fd(), name, area.hub_path());
    if (opened) return std::move(*opened);
    // Unreadable means the look itself failed and becomes an I/O error. The other refusals are a
    // judgement on what stands at the name, and are reported as a rejection that begins with the
    // not-owned text.
    if (opened.error().kind == cache::RepositoryRefusal::Kind::Unreadable) {
        return std::unexpected(ModelImportError::io(opened.error().text));
    }
    return std::unexpected(
        ModelImportError::rejected(fmt::format("{}: {}", cache::kNotOwnedRefusal, opened.error().text)));
}

// The worker's repository folder `name` in the hub the area holds: found
// there, or made beneath the hub's descriptor and judged as found.
ImportResult<> make_in_hub(const cache::StagingArea& area, const std::string& name) {
    // Two rounds, so that a folder just made is opened and judged like one that was found. With a
    // free name the first round opens nothing and makes the folder, and the second opens it and
    // returns. A name found empty in both rounds ends in the error after the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto opened = cache::Repository::open(area.hub_fd(), name, area.hub_path());
        if (!opened) {
            if (opened.error().kind == cache::RepositoryRefusal::Kind::Unreadable) {
                return std::unexpected(ModelImportError::io(opened.error().text));
            }
            return std::unexpected(
                ModelImportError::rejected(fmt::format("{}: {}", cache::kNotOwnedRefusal, opened.error().text)));
        }
        if (*opened) return {};
        // EEXIST is let through because somebody may have taken the name between the open and this
        // call. The next round then opens that entry and decides whether it is the worker's own.
        if (::mkdirat(area.hub_fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(io_failure(fmt::format("make {}", (area.hub_path() / name).string()), errno));
        }
    }
    return std::unexpected(ModelImportError::io(fmt::format("{} vanished once made", (area.hub_path() / name).string())));
}

// `relative` below the snapshot of `revision` of the repository held.

// The folder open at `fd` and every folder above it, up to the root.
std::vector<cache::EntryIdentity> folders_up_from(int fd) {
    std::vector<cache::EntryIdentity> found;
    // Works on a duplicate, so the caller's descriptor stays open while `at` is replaced, and
    // closed, at each step up.
    util::UniqueFd at(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    while (at.valid()) {
        struct stat status {};
        if (::fstat(at.get(), &status) != 0) break;
        // The root is its own parent.
        const cache::EntryIdentity folder = cache::EntryIdentity::of(status);
        // Ends the walk when a folder turns up a second time. Starting in /a/b the list grows to
        // b, a and the root; the next step up yields the root again and the loop stops.
        if (std::ranges::find(found, folder) != found.end()) break;
        found.push_back(folder);
        // The step up goes through the descriptor and not through a path, so it follows where the
        // folder really is. O_PATH asks for no right to read the parent's contents.
        at = util::UniqueFd(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return found;
}

// The operator's source folder `source` and the repository folder held are
// one, or one lies inside the other (unknown counts as overlapping).
// Compared by device and inode: the held folder is walked up from its
// descriptor, the source up its own path.
bool overlaps(const fs::path& source, const cache::Repository& destination) {
    // Resolved first, so that the climb by parent_path below passes through the real folders and
    // not through the parents of some link.
    const auto resolved = canonical_path(source);
    if (!resolved) return true;
    const auto above_destination = folders_up_from(destination.fd());
    for (fs::path at = *resolved;; at = at.parent_path()) {
        const auto status = target_status(at);
        if (!status) return true;
        const cache::EntryIdentity folder = cache::EntryIdentity::of(*status);
        if (folder == destination.identity()) return true;
        // Catches a destination inside the source: with source /data/m and destination
        // /data/m/hub/x, the list holds /data/m. Only the source folder itself is looked up in the
        // list, because its parents may well be shared. /data and the root lie above two separate
        // folders too, and would make any pair on one file system seem to overlap.
        if (at == *resolved && std::ranges::find(above_destination, folder) != above_destination.end()) return true;
        // The root is its own parent_path, so reaching it means the whole climb met no overlap.
        // The opposite nesting was tested on the way: source /data/hub/x/sub meets the identity of
        // destination /data/hub/x one step up.
        if (at == at.parent_path()) return false;
    }
}

// Before a leftover move source is deleted in favour of the published copy,
// that copy must hold every planned file with the source's bytes, and the
// two must be different folders: otherwise the source may be the operator's
// only copy. The copy is read through the repository folder held (links
// followed only while they stay inside it).
ImportResult<> check_leftover_matches(const RepositoryPlan& plan, const cache::StagingArea& area,
                                     const std::string& name, const ImportOperation& operation) {
    // Every mismatch ends here with the same wording, which tells the operator that the source was
    // not touched.
    const auto leave = [&plan](std::string why) {
        return std::unexpected(ModelImportError::rejected(
            fmt::format("leftover move source of {} {}; it was left in place", plan.repository.hf_repo, why)));
    };
    auto opened = open_destination(area, name);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return leave("does not match the published repository, which is absent");
    const cache::Repository& destination_folder = **opened;
    // Must come before the comparison of bytes. If both were one folder, each file would match
    // itself, and the removal that follows would take the published copy with it.
    if (overlaps(plan.repo_dir, destination_folder)) return leave("overlaps its destination");
    for (const PlannedFile& file : plan.files) {
        const auto status = destination_folder.status_beneath(snapshot_entry(plan.repository.revision, file.rel_path));
        // Kind and size are cheap to look at, so a wrong file is refused here before two whole
        // files are read. The cast is sound for a regular file, whose size is not negative.
        if (!status || !S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) != file.size_bytes) {
            return leave(fmt::format("does not match the published repository at {}", file.rel_path));
        }
        // Reads the source with the worker's own rights. This check belongs to move mode, and
        // import_selected_units turns the mode into copy for a plan marked foreign.
        auto same = published_file_matches(destination_folder, plan.repository.revision, file.rel_path,
                                           file.source_path, *TreeAccess::worker(), operation);
        if (!same) return std::unexpected(std::move(same.error()));
        if (!*same) return leave(fmt::format("holds other bytes than the published repository at {}", file.rel_path));
    }
    return {};
}

// Link and copy into an owned target: every selected file already in place
// with the source's bytes? Each is looked at beneath the repository folder
// held, itself never followed, and read whole against its source: a file in
// place that holds other bytes than the source is refused naming it (the
// publication would keep it), never counted as present.
ImportResult<bool> selected_files_present(const cache::Repository& target, const RepositoryPlan& plan,
                                          const std::vector<StagedFile>& files, const ImportOperation& operation) {
    // Cleared when a file is absent, but the loop goes on: a later file may stand in conflict, and
    // that has to be refused instead of being reported as merely not present. With file 1 absent
    // and file 2 holding other bytes, the result is the rejection and not false.
    bool all = true;
    for (const StagedFile& file : files) {
        // With O_PATH and O_NOFOLLOW a link in the last place is opened as the link itself. Its
        // status is then not that of a regular file, and it is refused below.
        const auto entry = target.open_beneath(snapshot_entry(plan.repository.revision, file.rel_path), O_PATH | O_NOFOLLOW);
        struct stat own {};
        // Folds two steps into one code: the error of the open if that failed, otherwise errno if
        // fstat failed, otherwise 0. The branches below can then treat both alike.
        const int error = !entry ? entry.error().value() : ::fstat(entry->get(), &own) != 0 ? errno : 0;
        if (error == ENOENT) {
            all = false;
            continue;
        }
        // EXDEV is what the kernel answers when a path that must stay beneath a folder would leave
        // it. It gets its own rejection, since it says something about the entry and is not a
        // failure to read.
        if (error == EXDEV) {
            return std::unexpected(ModelImportError::rejected(fmt::format(
                "{} has a destination entry at {} that leads out of its repository", plan.repository.hf_repo, file.rel_path)));
        }
        if (error != 0) {
            return std::unexpected(ModelImportError::io(
                fmt::format("inspect selected destination file {}: {}", file.rel_path, system_text(error))));
        }
        if (!S_ISREG(own.st_mode)) {
            return std::unexpected(ModelImportError::rejected(
                fmt::format("{} has a non-regular destination entry at {}", plan.repository.hf_repo, file.rel_path)));
        }
        // The size is compared before the contents, which spares reading both files when they
        // cannot be equal and lets the message name both sizes.
        if (static_cast<std::uint64_t>(own.st_size) != file.size_bytes) {
            return std::unexpected(ModelImportError::rejected(fmt::format("{} has {} bytes at {}, expected {}",
                                                                          plan.repository.hf_repo, own.st_size,
                                                                          file.rel_path, file.size_bytes)));
        }
        // A staged file without an access of its own is read with the worker's rights.
        const TreeAccess& access = file.access ? *file.access : *TreeAccess::worker();
        auto same = published_file_matches(target, plan.repository.revision, file.rel_path, file.source_path, access,
                                           operation);
        if (!same) return std::unexpected(std::move(same.error()));
        if (!*same) {
            return std::unexpected(ModelImportError::rejected(fmt::format(
                "{} already holds other bytes at {} than the source; delete the model from the cache and import it again",
                plan.repository.hf_repo, file.rel_path)));
        }
    }
    return all;
}

// What start_import hands to run_model_import, which moves the first two into the operation for
// the later steps and picks its branch by source_exists.
struct StartState {
    // The primary, its staging area and its hub, judged here once.
    std::shared_ptr<const JudgedPrimary> primary;
    std::shared_ptr<const cache::StagingArea> area;
    bool source_exists = false;
};

ImportResult<StartState> start_import(const ImportOperation& operation) {
    StartState state;
    std::optional<node::Manifest> manifest;
    // A manifest that cannot be read leaves the optional empty, and judged_primary is then asked
    // without one.
    if (auto read = node::Manifest::from_json(operation.context().manifest_path)) manifest = std::move(*read);
    // Nothing is imported into, looked for in or cleaned in a primary no
    // folder could serve as: it is refused before its folder is opened.
    auto primary = judged_primary(manifest, node::MakeMissing::Yes);
    if (!primary) return std::unexpected(ModelImportError::rejected(primary.error().display()));
    state.primary = std::make_shared<const JudgedPrimary>(std::move(*primary));
    // The hub is made beneath the primary's folder held (with the root's
    // staging area, which the import stages in), never by its path; the
    // import holds both from here to its publication.
    auto area = cache::StagingArea::of(state.primary->folder, state.primary->roots.primary.host_path);
    if (!area) return std::unexpected(ModelImportError::io("cannot create primary model hub: " + area.error().display()));
    state.area = std::move(*area);
    const fs::path source(operation.request().path);
    // An absent source is not yet an error at this point. run_model_import refuses it for link and
    // copy, but for a move it may mean that an earlier attempt already consumed it.
    auto exists = walk_import_source<bool>(operation, source, [source]() -> ImportResult<bool> {
        return entry_status(source).has_value();
    });
    if (!exists) return std::unexpected(std::move(exists.error()));
    state.source_exists = *exists;
    return state;
}

// The repository `repo_id` in the hub the area holds, for messages and for
// its name: nothing opens it by this path.
fs::path hub_destination(const cache::StagingArea& area, std::string_view repo_id) {
    return area.hub_path() / cache::repo_dir_name(repo_id);
}

// Verifies a repository whose source was already consumed by an earlier move.
asio::awaitable<ImportResult<>> verify_moved(ImportOperation& operation, const PlannedRepository& planned,
                                             bool is_private, std::string_view absent,
                                             std::vector<PublishedRepository>& published,
                                             std::vector<FailedRepository>& failed) {
    auto area = import_staging_area(operation);
    if (!area) co_return std::unexpected(std::move(area.error()));
    // Taken before the destination is looked at and held until this coroutine returns, so another
    // import that takes the same lock cannot change the repository while it is judged.
    auto permit = co_await hold_target(operation, planned.hf_repo);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    // The job keeps the area alive and copies the plan and the name, so it depends on no reference
    // held by the suspended coroutine.
    auto job = [area = *area, name = cache::repo_dir_name(planned.hf_repo), planned, is_private] {
        return check_import_destination(area->hub_fd(), area->hub_path(), name, planned, is_private);
    };
    auto state = co_await import_job(operation, "model import destination check task failed", std::move(job));
    if (!state) co_return std::unexpected(std::move(state.error()));
    // Sorts the verdict into the caller's lists and still returns success: an absent or
    // conflicting destination is this repository's failure alone. An error is returned only when
    // the check could not be carried out, or when the lock was not obtained.
    if (std::holds_alternative<DestinationAbsent>(*state)) {
        failed.push_back({planned.hf_repo, std::string(absent)});
    } else if (const auto* present = std::get_if<DestinationPresent>(&*state)) {
        // The last value marks a repository that was already in place, as in the other branches
        // that find the destination present.
        published.push_back({planned.hf_repo, planned.revision, present->size_bytes, true});
    } else {
        failed.push_back({planned.hf_repo, std::get<DestinationConflict>(*state).reason});
    }
    co_return ImportResult<>{};
}

// Imports a folder of raw weights as one repository whose revision is the digest of its content.
// The order is fixed: lock, hash, report the digest, compare it with an expected one, judge the
// destination, and only then stage and publish. Failures before the destination is judged are
// returned as errors, while a conflict or a failed publication becomes an entry in the outcome.
asio::awaitable<ImportResult<ImportOutcome>> private_import(std::shared_ptr<ImportOperation> operation) {
    const auto& request = operation->request();
    if (!request.slug) co_return std::unexpected(ModelImportError::rejected("private import lost its slug"));
    const std::string repo_id = "tmbr/" + *request.slug;
    auto area = import_staging_area(*operation);
    if (!area) co_return std::unexpected(std::move(area.error()));
    const fs::path destination = hub_destination(**area, repo_id);
    const std::string name = destination.filename().string();
    // Taken before the long hashing and, like the guard below, held by name to the end of the
    // coroutine. The verdict on the destination therefore still stands, towards others who use
    // this lock, when the content is published.
    auto permit = co_await hold_target(*operation, repo_id);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    const cache::RepoWatchGuard guard = cache::RepoWatchGuard::acquire(repo_id);
    auto progress = std::make_shared<ImportProgress>(operation->context(), request.operation_id, repo_id);

    auto hash_job = [operation, progress] {
        return hash_private_model_task(*operation, fs::path(operation->request().path), *progress);
    };
    auto hashed = co_await import_job(*operation, "private model hash task failed", std::move(hash_job));
    if (!hashed) co_return std::unexpected(std::move(hashed.error()));
    // Copied out because the hash result is moved into the import job further down, while the
    // digest is still needed for the outcome.
    const std::string root = hashed->manifest.root_sha256;
    // The digest goes out before anything is written to the hub and before the comparison below. A
    // requester who keeps it can send it back as expected_root_sha256, and consumed_move_retry
    // depends on that to verify a move whose source is already gone.
    protocol::Activity activity;
    activity.kind = "model";
    activity.name = repo_id;
    activity.detail = "private model content proof ready";
    activity.root_sha256 = root;
    activity.updated_at = protocol::unix_now_ms();
    transfer::send_activity_event(operation->context().outbound, operation->context().node_id, request.operation_id,
                                  activity);
    // Without an expected digest there is nothing to compare and the import goes on. With one,
    // different content stops the import here, before the destination is looked at.
    if (request.expected_root_sha256 && *request.expected_root_sha256 != root) {
        co_return std::unexpected(ModelImportError::changed(fmt::format(
            "private model content root is {}, expected persisted proof {}", root, *request.expected_root_sha256)));
    }
    const PlannedRepository planned{repo_id, root, hashed->total_size};
    auto check_job = [area = *area, name, planned] {
        return check_import_destination(area->hub_fd(), area->hub_path(), name, planned, true);
    };
    auto state = co_await import_job(*operation, "model import destination check task failed", std::move(check_job));
    if (!state) co_return std::unexpected(std::move(state.error()));

    std::vector<PublishedRepository> published;
    std::vector<FailedRepository> failed;
    if (std::holds_alternative<DestinationAbsent>(*state)) {
        // Markers stand beside the repository folder, so they can outlast it. Both are cleared
        // while the destination is absent, since they would otherwise speak for the content about
        // to be published under the same name.
        cache::remove_workers_marker_at((*area)->hub_fd(), name);
        cache::remove_verification_marker_at((*area)->hub_fd(), name);
        // The staging is named by the source folder, the user whose rights
        // read it and the content's digest.
        auto staging_job = [operation, root, destination]() -> ImportResult<fs::path> {
            const fs::path source(operation->request().path);
            auto key = walk_import_source<std::string>(
                *operation, source, [source, reader = operation->source_reader(), root]() {
                    return source_staging_key_of(source, reader, root);
                });
            if (!key) return std::unexpected(std::move(key.error()));
            return import_staging_name(*operation, destination, *key);
        };
        auto staging = co_await import_job(*operation, "model import staging task failed", std::move(staging_job));
        if (!staging) co_return std::unexpected(std::move(staging.error()));
        auto import_job_body = [operation, hashed = std::move(*hashed), staging = *staging, destination, progress] {
            return import_private_model_task(*operation, hashed, staging, destination, *progress);
        };
        auto imported = co_await import_job(*operation, "private model import task failed", std::move(import_job_body));
        // Its identity and resume records go with the published staging;
        // what was copied of another user's folder is not kept for a later
        // attempt either.
        if (imported || operation->source_foreign()) {
            auto discard_job = [operation, staging = *staging] { return reset_import_staging(*operation, staging); };
            auto discarded =
                co_await import_job(*operation, "model import staging removal task failed", std::move(discard_job));
            // A failed removal is only logged, and only if the import failed as well. The import's
            // own result decides what the caller is told in either case.
            if (!discarded && !imported) {
                engine_logger.warn("the copies of a failed import stay in the staging area",
                                   {{"repository", repo_id}, {"error", discarded.error().display()}});
            }
        }
        if (imported) {
            // The last value is true when the operation's mode differs from the requested one,
            // which tells the requester that a copy was made in place of a link or a move.
            published.push_back({repo_id, root, planned.size_bytes, false, operation->mode() != request.mode});
        } else if (imported.error().kind() == ModelImportError::Kind::Cancelled) {
            // A cancellation ends the operation as a whole. Other errors are written into the
            // outcome as this repository's failure, so the caller still gets a complete answer.
            co_return std::unexpected(std::move(imported.error()));
        } else {
            failed.push_back({repo_id, imported.error().display()});
        }
    } else if (std::holds_alternative<DestinationPresent>(*state)) {
        // Asks the operation's mode and not the request's: a foreign source was switched to copy
        // by run_model_import and must not be deleted here. For a real move the source was hashed
        // under this lock and the destination was judged against that very digest, so what remains
        // to be done is to remove the source.
        if (operation->mode() == ImportMode::Move) {
            auto remove_job = [path = fs::path(request.path)]() -> ImportResult<> {
                if (auto removed = cache::remove_entry(path); !removed) {
                    return std::unexpected(
                        ModelImportError::io("remove source after idempotent move: " + removed.error().display()));
                }
                return {};
            };
            auto removed = co_await import_job(*operation, "model import source removal task failed", std::move(remove_job));
            if (!removed) co_return std::unexpected(std::move(removed.error()));
        }
        published.push_back({repo_id, root, planned.size_bytes, true});
    } else {
        failed.push_back({repo_id, std::get<DestinationConflict>(*state).reason});
    }
    co_return ImportOutcome::make(request.operation_id, std::move(published), std::move(failed));
}

// Answers a move whose source is gone. There is nothing left to read, so it checks that the hub
// holds what the request's probe described, and reports those repositories as published or failed.
// Nothing is staged or copied on this path.
asio::awaitable<ImportResult<ImportOutcome>> consumed_move_retry(std::shared_ptr<ImportOperation> operation) {
    const auto& request = operation->request();
    std::vector<PublishedRepository> published;
    std::vector<FailedRepository> failed;
    const std::set<std::string> selected(request.selected_unit_ids.begin(), request.selected_unit_ids.end());
    if (request.expected.kind == ProbeFolderKind::RawWeights) {
        if (!request.slug) co_return std::unexpected(ModelImportError::rejected("raw move retry has no slug"));
        const std::string repo_id = "tmbr/" + *request.slug;
        // Without the digest there is no revision to compare the destination with. That is listed
        // as a failure of the repository and not returned as an error, because the operator has to
        // look at the destination.
        if (!request.expected_root_sha256) {
            failed.push_back({repo_id,
                              "source was consumed but the expected rootSha256 proof was not persisted; verify the "
                              "destination manually before retrying"});
        } else {
            const PlannedRepository planned{repo_id, *request.expected_root_sha256, request.expected.total_bytes};
            auto verified = co_await verify_moved(*operation, planned, true,
                                                  "destination is absent after the source was consumed", published,
                                                  failed);
            if (!verified) co_return std::unexpected(std::move(verified.error()));
        }
    } else {
        // Goes through the whole list before anything is verified. If the probe showed
        // repositories A and B and only A was selected, a finished move would have left B behind,
        // so a source folder that is entirely gone does not fit and the request is refused.
        for (const auto& repository : request.expected.repositories) {
            if (!is_selected(selected, repository.unit_ids)) {
                co_return std::unexpected(ModelImportError::rejected(
                    "move source is absent while an unselected repository must remain present"));
            }
        }
        for (const auto& repository : request.expected.repositories) {
            if (operation->cancelled()) co_return std::unexpected(ModelImportError::cancelled());
            const PlannedRepository planned{repository.hf_repo, repository.revision, repository.size_bytes};
            auto verified = co_await verify_moved(*operation, planned, false,
                                                  "destination is absent after the source was consumed", published,
                                                  failed);
            if (!verified) co_return std::unexpected(std::move(verified.error()));
        }
    }
    ImportProgress progress(operation->context(), request.operation_id, request.path);
    progress.emit_detail("verified previously moved repositories");
    co_return ImportOutcome::make(request.operation_id, std::move(published), std::move(failed));
}

// What one repository's import places: its plan, the selected files, the
// area and its hub entry, the staging named for its source, the mode used.
struct SelectedPlacement {
    RepositoryPlan plan;
    std::vector<StagedFile> files;
    std::shared_ptr<const cache::StagingArea> area;
    fs::path target;
    fs::path staging;
    ImportMode mode = ImportMode::Copy;
    // Sum of the selected files' sizes, which can be less than the repository's size_bytes. Link
    // and copy report this sum, while a move reports the size of the repository.
    std::uint64_t total = 0;
};

// Moves, links or copies the selected files of one repository into its
// staging and publishes them, unless the hub holds them already with the
// source's bytes.
asio::awaitable<ImportResult<PublishedRepository>> place_selected_units(std::shared_ptr<ImportOperation> operation,
                                                                        SelectedPlacement placement) {
    // These references point into `placement`, which is a by-value parameter and so lives in the
    // coroutine frame across each suspension. The jobs below still capture copies or shared
    // pointers.
    const RepositoryPlan& plan = placement.plan;
    const protocol::ProbeRepository& repository = plan.repository;
    const std::vector<StagedFile>& files = placement.files;
    const std::shared_ptr<const cache::StagingArea>& area = placement.area;
    const fs::path& target = placement.target;
    const std::string name = target.filename().string();
    const ImportMode mode = placement.mode;
    const bool copy_instead = mode != operation->request().mode;
    const std::uint64_t total = placement.total;
    const std::string& node_id = operation->context().node_id;
    const fs::path& staging = placement.staging;

    // A move is judged for the repository as a whole, by planned revision and size. Link and copy
    // look at the selected files one by one, since further units may be added to a repository that
    // already holds others.
    if (mode == ImportMode::Move) {
        const PlannedRepository planned{repository.hf_repo, repository.revision, repository.size_bytes};
        auto check_job = [area, name, planned] {
            return check_import_destination(area->hub_fd(), area->hub_path(), name, planned, false);
        };
        auto state = co_await import_job(*operation, "model import destination check task failed", std::move(check_job));
        if (!state) co_return std::unexpected(std::move(state.error()));
        if (const auto* present = std::get_if<DestinationPresent>(&*state)) {
            // Last chance to stop before the source is deleted; a cancelled operation must leave
            // it where it is.
            if (operation->cancelled()) co_return std::unexpected(ModelImportError::cancelled());
            auto remove_job = [operation, plan, area, name]() -> ImportResult<> {
                // No source folder means an earlier attempt got as far as removing it, so there is
                // nothing to compare or delete and the move counts as done.
                if (!entry_status(plan.repo_dir)) return {};
                // The check above judged the destination by plan alone. Deleting the source also
                // needs proof that the published files hold the same bytes, and it happens only
                // after that proof.
                if (auto matches = check_leftover_matches(plan, *area, name, *operation); !matches) return matches;
                if (auto removed = cache::remove_entry(plan.repo_dir); !removed) {
                    return std::unexpected(
                        ModelImportError::io("remove source after idempotent move: " + removed.error().display()));
                }
                return {};
            };
            auto removed = co_await import_job(*operation, "model repository move task failed", std::move(remove_job));
            if (!removed) co_return std::unexpected(std::move(removed.error()));
            co_return PublishedRepository{repository.hf_repo, repository.revision, present->size_bytes, true};
        }
        if (const auto* conflict = std::get_if<DestinationConflict>(&*state)) {
            co_return std::unexpected(ModelImportError::rejected(conflict->reason));
        }
        // The destination is absent here, since the present and conflicting cases have returned. A
        // marker left beside the free name would belong to an earlier repository, so it is removed
        // before the move.
        cache::remove_workers_marker_at(area->hub_fd(), name);
    } else {
        // The destination is judged through the folder the held hub's name
        // holds, opened once: another user's entry or a link there is refused.
        auto present_job = [operation, area, name, plan, files]() -> ImportResult<bool> {
            auto opened = open_destination(*area, name);
            if (!opened) return std::unexpected(std::move(opened.error()));
            if (!*opened) return false;
            const cache::Repository& held = **opened;
            // Files are added only to a repository folder that carries the worker's mark. Without
            // it the import stops before anything is staged.
            if (!held.marked()) return std::unexpected(ModelImportError::rejected(std::string(cache::kNotOwnedRefusal)));
            const auto found = held.revision();
            // A different revision is refused, but having no revision at all is not: the files are
            // still examined, and the result is then false, so the publication below completes the
            // repository.
            if (found && *found != plan.repository.revision) {
                return std::unexpected(ModelImportError::rejected(fmt::format(
                    "{} holds revision {}, expected {}", plan.repository.hf_repo, *found, plan.repository.revision)));
            }
            auto present = selected_files_present(held, plan, files, *operation);
            if (!present) return std::unexpected(std::move(present.error()));
            // Both conditions are needed. An optional without a value does not equal the planned
            // revision, so a folder that holds the right files but gives no revision is still
            // staged and published.
            return *present && found == plan.repository.revision;
        };
        auto present = co_await import_job(*operation, "model import destination check task failed", std::move(present_job));
        if (!present) co_return std::unexpected(std::move(present.error()));
        if (*present) co_return PublishedRepository{repository.hf_repo, repository.revision, total, true};
    }

    auto progress = std::make_shared<ImportProgress>(operation->context(), operation->request().operation_id,
                                                     repository.hf_repo);
    // A move hands over the repository folder together with its publish request and is finished
    // when that task succeeds. The staging, marking and publishing further down belong to link and
    // copy, which work on the selected files.
    if (mode == ImportMode::Move) {
        MoveRequest request{plan.repo_dir,
                            PublishRequest{staging, target, repository.hf_repo, repository.revision, node_id,
                                           "selected-folder-import", false},
                            repository.size_bytes};
        auto job = [operation, request, progress] { return move_repository_task(request, *operation, *progress); };
        auto moved = co_await import_job(*operation, "model repository move task failed", std::move(job));
        if (!moved) co_return std::unexpected(std::move(moved.error()));
        co_return PublishedRepository{repository.hf_repo, repository.revision, repository.size_bytes, false};
    }
    auto job = [operation, files, staging, mode, progress] {
        return stage_selected_files_task(files, staging, mode, *operation, *progress);
    };
    auto staged = co_await import_job(*operation, "model repository import task failed", std::move(job));
    // The staging is left as it is on failure. import_selected_units decides whether it is thrown
    // away, depending on whose files were copied.
    if (!staged) co_return std::unexpected(std::move(staged.error()));

    std::vector<cache::PublishedFile> published_files;
    for (const StagedFile& file : files) published_files.push_back({file.rel_path, file.size_bytes});
    // The repository folder is made (or found the worker's own) before the
    // marker is written beside it, and exists before publication, so the
    // marker written whole is not written again in place. All of it through
    // the hub the staging area has held since the import's start, its name
    // judged once: another user's folder or a link at the name is refused,
    // never taken as made.
    if (auto made = make_in_hub(*area, name); !made) co_return std::unexpected(std::move(made.error()));
    const std::string record =
        cache::lock_record_json(repository.hf_repo, repository.revision, node_id, "selected-folder-import");
    // Written before the files are published, so that a publication broken off half way leaves a
    // marked folder. The check above refuses an unmarked one, and a later attempt would otherwise
    // be turned away from the worker's own repository.
    if (auto marked = cache::write_ownership_marker_at(area->hub_fd(), name, record); !marked) {
        co_return std::unexpected(ModelImportError::io("write selected import ownership marker: " + marked.error()));
    }
    // Gets the staging by its name within the area and the area by shared pointer, which keeps the
    // hub's descriptor open until the publication has ended.
    auto publication = co_await cache::publish_planned_model(published_files, area, staging.filename().string(),
                                                             target, repository.revision, record,
                                                             operation->context().blocking.get());
    if (!publication) co_return std::unexpected(ModelImportError::rejected(publication.error()));
    // The same record once more, now that the files are in place. An error at this point is still
    // reported as a failed import, although the publication itself succeeded.
    if (auto marked = cache::write_ownership_marker_at(area->hub_fd(), name, record); !marked) {
        co_return std::unexpected(ModelImportError::io("write selected import ownership marker: " + marked.error()));
    }
    // Its identity and resume records go with the published staging.
    auto tidy_job = [operation, staging] { return reset_import_staging(*operation, staging); };
    (void)co_await import_job(*operation, "model import staging removal task failed", std::move(tidy_job));
    co_return PublishedRepository{repository.hf_repo, repository.revision, total, false, copy_instead};
}

}  // namespace

// Sends an empty activity where private_import sends a filled one. It goes out just before an
// operation ends, on the ordinary way and from OperationEnd alike.
void send_import_activity(const router::ModuleContext& context, const std::string& operation_id) {
    transfer::send_activity_event(context.outbound, context.node_id, operation_id, std::nullopt);
}

asio::awaitable<ImportResult<PublishedRepository>> import_selected_units(std::shared_ptr<ImportOperation> operation,
                                                                         RepositoryPlan plan,
                                                                         std::set<std::string> selected) {
    // Turns the selected units into one list of files, takes the repository's lock, names the
    // staging and leaves the placing to place_selected_units. The lock is held until the clean-up
    // after a failure is over, so no other holder meets a half-removed staging. The accesses of
    // the files' users have to be in the operation before this is called.
    const protocol::ProbeRepository& repository = plan.repository;
    // Keyed by relative path, so a file shared by several units is staged and counted once. Units
    // with files {0, 1} and {1, 2} of 10, 20 and 30 bytes give three files and a total of 60, not
    // 80. The map also puts the files in path order.
    std::map<std::string, StagedFile> by_path;
    for (const UnitSelection& selection : plan.selections) {
        if (!selected.contains(selection.unit_id)) continue;
        for (const std::size_t index : selection.file_indices) {
            if (index >= plan.files.size()) {
                co_return std::unexpected(ModelImportError::rejected("import unit references an absent planned file"));
            }
            const PlannedFile& file = plan.files[index];
            // Each file with the rights of each user who could have chosen
            // its path, whoever owns the repository.
            auto access = operation->access_for(file.choosers);
            if (!access) {
                co_return std::unexpected(ModelImportError::io(
                    fmt::format("{} cannot be read: {}", file.source_path.string(), access.error())));
            }
            by_path.try_emplace(file.rel_path,
                                StagedFile{file.rel_path, file.source_path, file.size_bytes, std::move(*access)});
        }
    }
    std::vector<StagedFile> files;
    std::uint64_t total = 0;
    for (auto& [path, file] : by_path) {
        // The builtin returns true when the sum does not fit into 64 bits. The import is refused
        // then, because a wrapped total would be reported as a small and wrong size.
        if (__builtin_add_overflow(total, file.size_bytes, &total)) {
            co_return std::unexpected(ModelImportError::rejected("selected import size overflow"));
        }
        files.push_back(std::move(file));
    }
    auto held_area = import_staging_area(*operation);
    if (!held_area) co_return std::unexpected(std::move(held_area.error()));
    const std::shared_ptr<const cache::StagingArea> area = std::move(*held_area);
    const fs::path target = hub_destination(*area, repository.hf_repo);
    const std::string name = target.filename().string();
    auto permit = co_await hold_target(*operation, repository.hf_repo);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    const cache::RepoWatchGuard guard = cache::RepoWatchGuard::acquire(repository.hf_repo);
    // The wait for the lock can be long, so the cancellation is looked at again before any staging
    // is named or written.
    if (operation->cancelled()) co_return std::unexpected(ModelImportError::cancelled());
    // A repository another user can change is copied, each file with the
    // rights chosen above.
    const ImportMode mode = plan.foreign ? ImportMode::Copy : operation->mode();

    // The staging is named by the source folder and the user whose rights
    // read it, never by what the source claims to be.
    const uid_t reader = plan.foreign ? plan.foreign->owner : TreeAccess::worker()->user();
    // Runs as a job because the key is taken from the source folder on disk. The folder, the
    // reader and the target are copied in, so the job stays valid while the coroutine is
    // suspended.
    auto staging_job = [operation, reader, folder = plan.repo_dir, target]() -> ImportResult<fs::path> {
        auto key = walk_import_source<std::string>(*operation, folder, [folder, reader]() {
            return source_staging_key_of(folder, reader, "");
        });
        if (!key) return std::unexpected(std::move(key.error()));
        return import_staging_name(*operation, target, *key);
    };
    auto staging = co_await import_job(*operation, "model import staging task failed", std::move(staging_job));
    if (!staging) co_return std::unexpected(std::move(staging.error()));
    const SelectedPlacement placement{plan, files, area, target, *staging, mode, total};
    auto placed = co_await place_selected_units(operation, placement);
    // What was copied of another user's source is not kept for a later
    // attempt: the copy stays the worker's only while it is published.
    const bool foreign_copy = plan.foreign.has_value() || std::ranges::any_of(files, [](const StagedFile& file) {
                                  return file.access && file.access->foreign();
                              });
    // The opposite case is left alone: copies made from the worker's own source stay in the
    // staging, where a later attempt with the same key finds them.
    if (!placed && foreign_copy) {
        auto discard_job = [operation, staging = *staging] { return reset_import_staging(*operation, staging); };
        auto discarded =
            co_await import_job(*operation, "model import staging removal task failed", std::move(discard_job));
        // Only logged, because the caller needs the reason why the placing failed, and that is
        // what is returned below.
        if (!discarded) {
            engine_logger.warn("the copies of a failed import stay in the staging area",
                               {{"repository", repository.hf_repo}, {"error", discarded.error().display()}});
        }
    }
    co_return placed;
}


// Proves that the source is still what the preflight saw, apart from repositories an earlier
// attempt moved away. An item with a plan is still to be moved; one without was consumed and is
// verified in the hub by run_model_import. With A already moved and B still there, both selected,
// the result is A without a plan and B with a fresh one.
ImportResult<std::vector<ReconciledRepository>> reconcile_move_source_task(const ImportOperation& operation) {
    const auto& request = operation.request();
    const auto check = cancellation_check(operation);
    if (auto valid = validate_import_path(request.path); !valid) {
        return std::unexpected(ModelImportError::command(std::move(valid.error())));
    }
    // Judged entry by entry before any link on it is followed, as the probe judged it.
    PathJudge judge;
    auto chosen = judge.resolve(request.path);
    if (!chosen) return std::unexpected(io_failure("cannot resolve move source", chosen.error()));
    const fs::path* source = &chosen->path;
    // A changed link or a replaced parent folder can make the same request path lead elsewhere.
    // The move goes on only if it still resolves to exactly the path the probe reported.
    if (source->string() != request.expected.canonical_path) {
        return std::unexpected(ModelImportError::changed("move source no longer resolves to its preflight path"));
    }
    // The primary judged at the import's start, never resolved by its name again.
    if (!operation.primary()) return std::unexpected(ModelImportError::io("the import holds no primary cache"));
    const JudgedPrimary& primary = *operation.primary();
    const auto [ownership, in_scope] = import_source_scope(primary.roots, *source, primary.path());
    if (!in_scope) {
        return std::unexpected(ModelImportError::rejected("move source is outside the fixed browse scope and cache roots"));
    }
    const std::set<std::string> selected(request.selected_unit_ids.begin(), request.selected_unit_ids.end());

    // Groups the expected repositories by the folder they stand in, so each such folder is listed
    // once. Repositories at hub/x and hub/y become one entry, hub with {x, y}. A repository that
    // is the source itself has no neighbours to compare and is left out.
    std::map<fs::path, std::set<std::string>> planned_names;
    for (const auto& repository : request.expected.repositories) {
        if (repository.source_relative_path == ".") continue;
        const fs::path path = *source / repository.source_relative_path;
        if (!path.has_parent_path()) return std::unexpected(ModelImportError::rejected("repository source has no parent"));
        if (!path.has_filename()) return std::unexpected(ModelImportError::rejected("repository source has no name"));
        planned_names[path.parent_path()].insert(path.filename().string());
    }
    for (const auto& [parent, names] : planned_names) {
        auto entries = list_dir_names(parent, false);
        if (!entries) {
            // A parent folder that is gone is accepted, since its repositories may have been
            // consumed with it; the loop further down judges each of them as absent. An error at a
            // single entry, or another error on the folder, stops the move.
            if (!entries.error().at_entry && entries.error().error == ENOENT) continue;
            return std::unexpected(io_failure("cannot inspect residual move source", entries.error().error));
        }
        for (const std::string& name : *entries) {
            if (auto checked = check(); !checked) return std::unexpected(ModelImportError::command(checked.error()));
            // Looks only for names that read as a repository folder and were not in the probe.
            // Other files are ignored here, and a name that is not valid UTF-8 is sorted out
            // before it reaches the parser or the message.
            if (util::is_valid_utf8(name) && cache::repo_id_from_dir_name(name) && !names.contains(name)) {
                return std::unexpected(
                    ModelImportError::changed(fmt::format("move source contains unexpected repository {}", name)));
            }
        }
    }

    std::vector<ReconciledRepository> items;
    for (const auto& repository : request.expected.repositories) {
        const fs::path dir =
            repository.source_relative_path == "." ? *source : *source / repository.source_relative_path;
        auto status = entry_status(dir);
        if (!status) {
            if (status.error() != ENOENT) {
                return std::unexpected(ModelImportError::io(fmt::format("cannot inspect residual repository {}: {}",
                                                                        repository.hf_repo,
                                                                        system_text(status.error()))));
            }
            // Absence is explained only for a selected repository, which an earlier attempt may
            // have moved. An unselected one should have stayed, so its absence means that
            // something else changed the source.
            if (!is_selected(selected, repository.unit_ids)) {
                return std::unexpected(ModelImportError::changed(fmt::format(
                    "unselected repository {} is absent from the residual move source", repository.hf_repo)));
            }
            items.push_back({repository, std::nullopt});
            continue;
        }
        // The entry itself has to be a directory. Anything else put in its place since the probe
        // counts as a change and is not entered.
        if (!S_ISDIR(status->st_mode)) {
            return std::unexpected(ModelImportError::changed(
                fmt::format("residual repository {} is not a real directory", repository.hf_repo)));
        }
        auto resolved = canonical_path(dir);
        if (!resolved) {
            return std::unexpected(ModelImportError::io(fmt::format("cannot resolve residual repository {}: {}",
                                                                    repository.hf_repo, system_text(resolved.error()))));
        }
        // A repository at "." resolves to the source itself, hence the first comparison. Others
        // have to lie beneath it, so a link on the way cannot lead the move to a folder outside
        // the chosen source.
        if (*resolved != *source && !lies_within(*resolved, *source)) {
            return std::unexpected(ModelImportError::changed(
                fmt::format("residual repository {} escaped the selected source", repository.hf_repo)));
        }
        auto totals = measure_source_tree(*resolved, *source, primary.device, false, check, 0,
                                          cache::kSourceEntryLimit, chosen->choosers);
        if (!totals) return std::unexpected(ModelImportError::command(std::move(totals.error())));
        const PlanInput input{repository.hf_repo,           repository.revision, *resolved,
                              *source,                      *source,             primary.device,
                              ownership,                    totals->total_bytes, totals->has_absolute_symlink,
                              totals->foreign,              totals->own_foreign, chosen->choosers};
        auto plan = plan_repository(input, check);
        if (!plan) return std::unexpected(ModelImportError::command(std::move(plan.error())));
        // The request lists the units of all repositories together, so those belonging to this one
        // are picked out by id, in the request's order, to stand against the fresh plan's units.
        std::vector<protocol::ProbeImportUnit> expected_units;
        for (const auto& unit : request.expected.units) {
            if (std::ranges::find(repository.unit_ids, unit.id()) != repository.unit_ids.end()) expected_units.push_back(unit);
        }
        std::vector<json::Value> fresh_units;
        std::vector<json::Value> old_units;
        for (const auto& unit : plan->units) fresh_units.push_back(json::write(unit));
        for (const auto& unit : expected_units) old_units.push_back(json::write(unit));
        // Compared in their written JSON form, the form in which the probe was sent, so a
        // difference in any written field counts, and so does a different order of units.
        if (json::write(plan->repository) != json::write(repository) || fresh_units != old_units) {
            return std::unexpected(ModelImportError::changed(
                fmt::format("repository {} changed since the move preflight", repository.hf_repo)));
        }
        // Unselected repositories went through the same checks and could stop the move, but
        // nothing is to be done with them, so they are left out of the result.
        if (is_selected(selected, repository.unit_ids)) items.push_back({repository, std::move(*plan)});
    }
    return items;
}

// Starts with the steps common to all imports and then takes one of three branches. An error
// returned from here is the end of the import, whereas failures of single repositories travel
// inside a successful ImportOutcome.
asio::awaitable<ImportResult<ImportOutcome>> run_model_import(std::shared_ptr<ImportOperation> operation) {
    if (operation->cancelled()) co_return std::unexpected(ModelImportError::cancelled());
    const auto& request = operation->request();
    auto start_job = [operation] { return start_import(*operation); };
    auto started = co_await import_job(*operation, "model import start task failed", std::move(start_job));
    if (!started) co_return std::unexpected(std::move(started.error()));
    // Both must be in the operation before the branches run: reconciling and probing read the
    // primary from there, and the repository imports take the staging area from it.
    operation->use_primary(std::move(started->primary));
    operation->use_area(std::move(started->area));
    const std::set<std::string> selected(request.selected_unit_ids.begin(), request.selected_unit_ids.end());

    // The initial value is a placeholder, because the type needs one. Each branch below either
    // assigns the result or returns.
    ImportResult<ImportOutcome> result = std::unexpected(ModelImportError::cancelled());
    if (!started->source_exists) {
        // Only a move takes its source away, so only for a move can an absent source be the trace
        // of an earlier success.
        if (request.mode != ImportMode::Move) {
            co_return std::unexpected(ModelImportError::rejected("model import source no longer exists"));
        }
        result = co_await consumed_move_retry(operation);
    } else if (request.mode == ImportMode::Move && request.expected.kind != ProbeFolderKind::RawWeights) {
        ImportProgress progress(operation->context(), request.operation_id, request.path);
        progress.emit_detail("reconciling residual move source");
        auto job = [operation] {
            return walk_import_source<std::vector<ReconciledRepository>>(
                *operation, fs::path(operation->request().path),
                [operation] { return reconcile_move_source_task(*operation); });
        };
        auto items = co_await import_job(*operation, "model move reconciliation task failed", std::move(job));
        if (!items) co_return std::unexpected(std::move(items.error()));
        // The rights for all plans are gathered before the first repository is touched, so a user
        // whose files cannot be reached stops the import while nothing has been moved yet.
        for (const ReconciledRepository& item : *items) {
            if (!item.plan) continue;
            if (auto access = co_await use_file_owners_rights(operation, *item.plan, selected); !access) {
                co_return std::unexpected(std::move(access.error()));
            }
        }
        std::vector<PublishedRepository> published;
        std::vector<FailedRepository> failed;
        for (ReconciledRepository& item : *items) {
            if (operation->cancelled()) co_return std::unexpected(ModelImportError::cancelled());
            if (item.plan) {
                const std::string repo_id = item.expected.hf_repo;
                auto imported = co_await import_selected_units(operation, std::move(*item.plan), selected);
                if (imported) {
                    published.push_back(std::move(*imported));
                } else if (ends_import(imported.error())) {
                    co_return std::unexpected(std::move(imported.error()));
                } else {
                    failed.push_back({repo_id, imported.error().display()});
                }
                continue;
            }
            const PlannedRepository planned{item.expected.hf_repo, item.expected.revision, item.expected.size_bytes};
            auto verified = co_await verify_moved(*operation, planned, false,
                                                  "destination is absent after the repository was consumed", published,
                                                  failed);
            if (!verified) co_return std::unexpected(std::move(verified.error()));
        }
        result = ImportOutcome::make(request.operation_id, std::move(published), std::move(failed));
    } else {
        ImportProgress progress(operation->context(), request.operation_id, request.path);
        progress.emit_detail("analysing import source");
        auto probe_job = [operation]() -> ImportResult<SourceProbe> {
            return walk_import_source<SourceProbe>(
                *operation, fs::path(operation->request().path), [operation]() -> ImportResult<SourceProbe> {
                    // Uses the primary judged at the start, so the probe and the later publication
                    // rest on the same judgement.
                    auto probe = probe_model_folder(*operation->primary(), operation->request().path,
                                                    cancellation_check(*operation));
                    if (!probe) return std::unexpected(ModelImportError::command(std::move(probe.error())));
                    return std::move(*probe);
                });
        };
        auto probe = co_await import_job(*operation, "model import preflight task failed", std::move(probe_job));
        if (!probe) co_return std::unexpected(std::move(probe.error()));
        // The whole response is compared, not just the selected units. A change anywhere in what
        // the probe reports sends the operator back to a new preflight, because the selection was
        // made on the old picture.
        if (probe->response.to_value() != request.expected.to_value()) {
            co_return std::unexpected(
                ModelImportError::rejected("model import source changed since the preflight; probe the folder again"));
        }
        // Every selected id must be a unit of the fresh probe: an id it does
        // not offer would otherwise import nothing and report success.
        for (const std::string& id : request.selected_unit_ids) {
            const bool offered = std::ranges::any_of(probe->response.units, [&](const auto& unit) { return unit.id() == id; });
            if (!offered) {
                co_return std::unexpected(
                    ModelImportError::rejected(fmt::format("selected unit {} is not offered by this source", id)));
            }
        }
        // A link or a move of a source another user can change is made a copy.
        for (const auto& unit : probe->response.units) {
            if (!selected.contains(unit.id())) continue;
            const auto& availability = mode_of(unit.modes(), request.mode);
            // An unavailable mode is refused with the probe's own reason if it gave one. The
            // exception is a mode that copied_instead accepts, which is carried out as a copy and
            // reported as such.
            if (!availability.available && !copied_instead(availability)) {
                co_return std::unexpected(ModelImportError::rejected(availability.reason.value_or(
                    fmt::format("selected import mode {} is unavailable", mode_text(request.mode)))));
            }
        }
        // Each file with the rights of each user who could have chosen its path.
        if (probe->response.kind == ProbeFolderKind::RawWeights) {
            std::set<uid_t> owners;
            for (const auto& [path, choosers] : probe->file_choosers) {
                owners.insert(choosers.users.begin(), choosers.users.end());
            }
            for (const uid_t owner : owners) {
                if (auto access = co_await use_owner_rights(operation, owner); !access) {
                    co_return std::unexpected(std::move(access.error()));
                }
            }
            // Comes after the loop over the owners, because the map of choosers is moved into the
            // operation here and cannot be read from the probe afterwards.
            operation->use_raw_choosers(probe->foreign.has_value(), std::move(probe->file_choosers));
        }
        for (const RepositoryPlan& plan : probe->plans) {
            if (!is_selected(selected, plan.repository.unit_ids)) continue;
            if (auto access = co_await use_file_owners_rights(operation, plan, selected); !access) {
                co_return std::unexpected(std::move(access.error()));
            }
        }
        if (probe->response.kind == ProbeFolderKind::RawWeights) {
            // Has to happen before private_import, which reads the mode from the operation both to
            // decide whether the source is removed and to report that a copy was made instead.
            if (probe->foreign) operation->use_mode(ImportMode::Copy);
            result = co_await private_import(operation);
            if (!result) co_return result;
        } else {
            std::vector<PublishedRepository> published;
            std::vector<FailedRepository> failed;
            for (RepositoryPlan& plan : probe->plans) {
                if (operation->cancelled()) co_return std::unexpected(ModelImportError::cancelled());
                if (!is_selected(selected, plan.repository.unit_ids)) continue;
                // Copied before the call, since the plan is moved into it and the entry for a
                // failure still needs the name.
                const std::string repo_id = plan.repository.hf_repo;
                auto imported = co_await import_selected_units(operation, std::move(plan), selected);
                if (imported) {
                    published.push_back(std::move(*imported));
                } else if (ends_import(imported.error())) {
                    co_return std::unexpected(std::move(imported.error()));
                } else {
                    failed.push_back({repo_id, imported.error().display()});
                }
            }
            result = ImportOutcome::make(request.operation_id, std::move(published), std::move(failed));
        }
    }
    if (!result) co_return result;
    // Reached for an outcome that lists failures too, as that still counts as a result. Imports
    // that end in an error return before this event.
    co_await router::emit_models_event(operation->context(), "imported");
    co_return result;
}

namespace {

// Takes the operation out of the registry, then stores its outcome and wakes
// its waiters. In this order whoever sees the outcome (the command's reply
// among them) finds the operation gone: an import sent once the reply came,
// under the same id or another, starts afresh instead of joining the ended
// operation or being refused as a second one.
void end_operation(const std::shared_ptr<ImportOperation>& operation, ImportOperations& registry,
                   ImportOutcomeValue outcome) {
    {
        // The lock covers the registry alone and is released before finish wakes the waiters, so a
        // waiter that turns to the registry at once does not have to wait for this thread.
        std::lock_guard lock(registry.mutex);
        const auto found = registry.entries.find(operation->request().operation_id);
        // Compares the operation as well as the id, so an entry that by now belongs to another
        // operation under the same id is left in place.
        if (found != registry.entries.end() && found->second == operation) registry.entries.erase(found);
    }
    operation->finish(std::move(outcome));
}

// Ends the operation with a failure when its task ends without an outcome
// (an exception, or the task destroyed half way): every waiter is woken
// instead of waiting for ever.
class OperationEnd {
public:
    OperationEnd(std::shared_ptr<ImportOperation> operation, std::shared_ptr<ImportOperations> registry)
        : operation_(std::move(operation)), registry_(std::move(registry)) {}
    // Not copyable, because the destructor of a copy could end the operation while the original is
    // still on guard.
    OperationEnd(const OperationEnd&) = delete;
    OperationEnd& operator=(const OperationEnd&) = delete;
    ~OperationEnd() {
        // An outcome is stored by the ordinary end of run_import_operation, and then there is
        // nothing left to do. Otherwise the same two steps are made up for here: the activity is
        // cleared, then the operation leaves the registry and finishes.
        if (operation_->outcome()) return;
        send_import_activity(operation_->context(), operation_->request().operation_id);
        end_operation(operation_, *registry_,
                      std::unexpected(std::make_shared<const ModelImportError>(ModelImportError::task_failed(
                          "model import task failed", "the task ended without an outcome"))));
    }

private:
    std::shared_ptr<ImportOperation> operation_;
    std::shared_ptr<ImportOperations> registry_;
};

}  // namespace

asio::awaitable<void> run_import_operation(std::shared_ptr<ImportOperation> operation,
                                           std::shared_ptr<ImportOperations> registry) {
    // Declared first, so it lives in the coroutine frame from the start. If the frame is destroyed
    // while suspended in the import, no line below runs, but this destructor does.
    const OperationEnd end(operation, registry);
    // A placeholder holding a null error. Success, a returned error and an exception each replace
    // it before it is handed on, so waiters do not see it.
    ImportOutcomeValue outcome = std::unexpected(std::shared_ptr<const ModelImportError>());
    try {
        auto result = co_await run_model_import(operation);
        if (result) {
            outcome = result->to_value();
        } else {
            outcome = std::unexpected(std::make_shared<const ModelImportError>(std::move(result.error())));
        }
    } catch (...) {
        const std::string text = util::exception_text(std::current_exception());
        engine_logger.error("model import task failed", {{"error", text}});
        outcome = std::unexpected(
            std::make_shared<const ModelImportError>(ModelImportError::task_failed("model import task failed", text)));
    }
    // The activity is cleared before the outcome is stored, so whoever is woken by the outcome
    // does not overtake the sending of the clearing event.
    send_import_activity(operation->context(), operation->request().operation_id);
    end_operation(operation, *registry, std::move(outcome));
}

}  // namespace tamber_worker::model_import
