/*
 * Takes one model's plan from validation to a published snapshot. execute_source_plan drives it:
 * it checks the plan, settles the staging area, lists the files whose size in the snapshot
 * differs, reserves disk for the bytes not yet staged, fetches, then publishes, returning at the
 * first step that fails. Fetches run as separate tasks that post results to a mutex-guarded board,
 * which fetch_all drains while keeping a bounded number in flight. Order matters: staged bytes are
 * counted before space is reserved, and the fetch context is filled before the tasks share it. The
 * closing functions turn a failure into a category and a command error.
 */
#include "transfer/source_plan.hpp"

#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <unistd.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cache/copy_support.hpp"
#include "cache/disk_reservation.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/plan_publish.hpp"
#include "cache/repository.hpp"
#include "cache/staging_area.hpp"
#include "core/task.hpp"
#include "protocol/record_support.hpp"
#include "transfer/multi_source_fetch.hpp"
#include "transfer/sidecar.hpp"
#include "transfer/staged_verification.hpp"
#include "transfer/staging_activity.hpp"
#include "cache/weights_manifest.hpp"
#include "util/blocking.hpp"
#include "util/saturating.hpp"
#include "util/wake_all.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The kind decides the category later: plan_failure_category gives none for Invalid, while the Io
// of io_error below gives 10.
FetchError invalid(std::string text) { return {FetchError::Kind::Invalid, std::move(text), {}, {}}; }
FetchError io_error(std::string text) { return {FetchError::Kind::Io, std::move(text), {}, {}}; }

// Accepts both letter cases. An empty text passes too, so callers must check the length
// themselves, as both callers here do.
bool all_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool valid_digest(const protocol::ModelFileIntegrity& integrity) {
    const std::string& digest = integrity_digest(integrity);
    // Two hex digits per byte: the 32 bytes of a SHA-256 make 64 characters, the 20 of a SHA-1
    // make 40. Whatever is not Sha256 is taken as a git blob SHA-1, here and in algorithm_name, so
    // a new digest kind has to be added in both.
    const std::size_t length =
        std::holds_alternative<protocol::ModelFileIntegrity::Sha256>(integrity.digest) ? 64 : 40;
    return digest.size() == length && all_hex(digest);
}

// A URL or grant with a NUL would reach the HTTP client cut short: another
// address, or another credential.
std::optional<std::string> source_text_problem(const std::vector<protocol::ModelSourceRef>& sources) {
    // Stops at the first problem in source order. A source that is neither Upstream nor Peer has
    // no text looked at here and passes.
    for (const protocol::ModelSourceRef& source : sources) {
        if (const auto* upstream = std::get_if<protocol::ModelSourceRef::Upstream>(&source.place)) {
            if (auto problem = protocol::nul_byte_problem("url", upstream->url)) return problem;
        } else if (const auto* peer = std::get_if<protocol::ModelSourceRef::Peer>(&source.place)) {
            if (auto problem = protocol::nul_byte_problem("baseUrl", peer->base_url)) return problem;
            if (auto problem = protocol::nul_byte_problem("grant", peer->grant)) return problem;
        }
    }
    return std::nullopt;
}

std::string_view algorithm_name(const protocol::ModelFileIntegrity& integrity) {
    return std::holds_alternative<protocol::ModelFileIntegrity::Sha256>(integrity.digest) ? "sha256"
                                                                                            : "git-blob-sha1";
}

// The plan's staging folder, `<repo dir>/<revision>` in the root's private
// staging area, entered and made from the area's descriptor.
struct PlanStaging {
    // Handed to publish_planned_model together with `relative`, so publishing finds the staged
    // files through the same area they were written in.
    std::shared_ptr<const cache::StagingArea> area;
    std::string relative;
    // Shared with the FetchContext, through which the fetches place their partial files.
    std::shared_ptr<const cache::StagingFolder> folder;
};

// The area the execution goes through: the one its caller holds, or, when
// none is held (no staging of the worker runs a plan without one), the area
// of the root above `hub_dir`, judged from `/` once here.
std::expected<std::shared_ptr<const cache::StagingArea>, std::string> plan_area(
    std::shared_ptr<const cache::StagingArea> held, const fs::path& hub_dir) {
    if (held) return held;
    // The root is the parent of the hub: /data/cache/hub gives /data/cache. A trailing slash would
    // change that, since parent_path() of /data/cache/hub/ is /data/cache/hub.
    auto area = cache::StagingArea::of(hub_dir.parent_path());
    if (!area) return std::unexpected(area.error().display());
    return std::shared_ptr<const cache::StagingArea>(std::move(*area));
}

// The plan's staging folder in `held`, the area of the execution.
std::expected<PlanStaging, std::string> open_plan_staging(std::shared_ptr<const cache::StagingArea> held,
                                                          std::string_view repo_id, std::string_view revision) {
    std::string relative = fmt::format("{}/{}", cache::repo_dir_name(repo_id), revision);
    // Must run before the return below, which moves both `held` and `relative` into the result.
    auto folder = held->folder(relative);
    if (!folder) return std::unexpected(folder.error().display());
    return PlanStaging{std::move(held), std::move(relative),
                       std::make_shared<const cache::StagingFolder>(std::move(*folder))};
}

// The fetches in flight report here.
struct FetchBoard {
    std::mutex mutex;
    // Guarded by `mutex`. Entries stand in the order the fetches ended, which need not be plan
    // order; the number is the file's index in the list given to fetch_all.
    std::vector<std::pair<std::size_t, std::expected<FetchedFile, FetchError>>> finished;
    util::WakeAll wake;
};

// The parameters are taken by value on purpose: the coroutine frame then owns the file and shares
// the context and board, so they outlive the caller's frame if that goes first.
asio::awaitable<void> fetch_into_board(std::shared_ptr<const FetchContext> context,
                                       protocol::ModelSourcePlanFile file, std::shared_ptr<FetchBoard> board,
                                       std::size_t index) {
    auto result = co_await fetch_planned_file(*context, std::move(file));
    {
        const std::lock_guard lock(board->mutex);
        // One entry per ended fetch, success or failure: fetch_all counts entries to know how many
        // slots are free and when it is done.
        board->finished.emplace_back(index, std::move(result));
    }
    // Notified after the entry is stored, so the woken waiter finds it, and after the lock is
    // released, so the waiter's own check need not wait for this block.
    board->wake.notify_all();
}

// Ends every fetch still running when the execution leaves early.
struct AbortOnExit {
    std::vector<core::TaskHandle>& tasks;
    // Runs on every way out of fetch_all, including an exception or the destruction of a suspended
    // frame. A destructor cannot co_await, so it asks the tasks to end without waiting for them;
    // the failure path in fetch_all does the waiting.
    ~AbortOnExit() {
        for (const core::TaskHandle& task : tasks) task.abort();
    }
};

// Fetches every file, at most `kPlanFilesInFlight` at once; bytes by source
// kind, or the first failure (after the other fetches let go of their files).
asio::awaitable<std::expected<std::map<SourceKind, std::uint64_t>, FetchError>> fetch_all(
    std::shared_ptr<const FetchContext> context, const std::vector<protocol::ModelSourcePlanFile>& files) {
    const auto executor = co_await asio::this_coro::executor;
    // Shared rather than local, because an aborted task may still touch the board after this frame
    // is gone.
    auto board = std::make_shared<FetchBoard>();
    std::vector<core::TaskHandle> tasks;
    // Declared after `tasks`, so it is destroyed first, while the vector it refers to still
    // exists.
    const AbortOnExit abort_on_exit{tasks};
    std::map<SourceKind, std::uint64_t> bytes;
    std::optional<FetchError> failure;
    std::size_t started = 0;
    std::size_t ended = 0;
    // With no files the loop is skipped and an empty map is returned, which dominant_source reads
    // as "upstream". After a failure no further fetch is started.
    while (ended < files.size() && !failure) {
        // started - ended is the number in flight and cannot go below zero, as a fetch must start
        // before it posts. With 5 files and a limit of 3, files 0 to 2 start; when two have ended,
        // 3 - 2 = 1 is in flight, so files 3 and 4 start.
        while (started - ended < kPlanFilesInFlight && started < files.size()) {
            tasks.push_back(core::spawn_task(executor, "source plan file fetch",
                                             fetch_into_board(context, files[started], board, started)));
            ++started;
        }
        // The condition is the board's content, not the wake-up itself, so several results posted
        // close together may be handled in one round.
        co_await board->wake.wait_until([&board] {
            const std::lock_guard lock(board->mutex);
            return !board->finished.empty();
        });
        std::vector<std::pair<std::size_t, std::expected<FetchedFile, FetchError>>> finished;
        {
            const std::lock_guard lock(board->mutex);
            // Swapping empties the board in constant time, so the lock is not held while the
            // results are processed.
            finished.swap(board->finished);
        }
        for (auto& [index, result] : finished) {
            // Failures count as ended too. When one batch brings several, the first is kept and
            // the rest are dropped, while successes in the batch still add their bytes.
            ++ended;
            if (result) {
                // operator[] creates a missing kind with 0, so the first file of a kind adds to
                // zero.
                bytes[result->kind] = util::saturating_add(bytes[result->kind], result->bytes);
            } else if (!failure) {
                failure = std::move(result.error());
            }
        }
    }
    if (failure) {
        // Their partial files stay for the next attempt.
        for (const core::TaskHandle& task : tasks) task.abort();
        // A separate loop from the aborts, so the tasks wind down side by side instead of one
        // after the other. Returning without this wait could let a retry meet a fetch that still
        // holds its partial file.
        for (const core::TaskHandle& task : tasks) co_await task.wait();
        co_return std::unexpected(std::move(*failure));
    }
    co_return bytes;
}

std::string dominant_source(const std::map<SourceKind, std::uint64_t>& bytes) {
    SourceKind best = SourceKind::Peer;
    std::uint64_t best_bytes = 0;
    for (const SourceKind kind : {SourceKind::Peer, SourceKind::Origin, SourceKind::Upstream}) {
        const auto found = bytes.find(kind);
        const std::uint64_t delivered = found == bytes.end() ? 0 : found->second;
        // With >= a later kind wins a tie, so the order of the list above is the tie rule. Peer
        // 700, origin 700, upstream 0: peer is taken, origin replaces it at 700 >= 700, upstream
        // fails 0 >= 700, giving origin. With nothing fetched, 0 >= 0 holds each time and upstream
        // remains.
        if (delivered >= best_bytes) {
            best = kind;
            best_bytes = delivered;
        }
    }
    return std::string(source_kind_name(best));
}

// Each distinct grant of a peer source that names its serving node.
std::map<std::string, std::shared_ptr<PeerGrantState>> plan_peer_grants(
    const std::vector<protocol::ModelSourcePlanFile>& files, const std::string& repo_id,
    const std::string& revision) {
    std::map<std::string, std::shared_ptr<PeerGrantState>> grants;
    for (const protocol::ModelSourcePlanFile& file : files) {
        for (const protocol::ModelSourceRef& source : file.sources) {
            const auto* peer = std::get_if<protocol::ModelSourceRef::Peer>(&source.place);
            // The first source carrying a grant settles its serving node; later sources with the
            // same grant share that one state object instead of getting their own.
            if (peer == nullptr || !peer->source || grants.contains(peer->grant)) continue;
            grants.emplace(peer->grant, std::make_shared<PeerGrantState>(*peer->source, "models", repo_id, revision,
                                                                         peer->grant));
        }
    }
    return grants;
}

// What the staging directory already holds of the missing files.
struct StagedState {
    std::vector<ActivityFilePlan> files;
    std::uint64_t remaining = 0;
};

// When this runs the context has only its staging folder set, so nothing called from here may rely
// on its other fields.
StagedState inspect_staged(const std::vector<protocol::ModelSourcePlanFile>& missing, const FetchContext& context) {
    StagedState state;
    for (const protocol::ModelSourcePlanFile& file : missing) {
        const auto placed = staged_file(context, file.rel_path);
        // A file that cannot be placed in the staging folder counts as having no bytes there, so
        // its full size goes into the space to reserve.
        const std::uint64_t on_disk = placed ? partial_download_bytes(*placed, file.size_bytes) : 0;
        state.files.push_back({file.rel_path, file.size_bytes, on_disk});
        // Planned files of 100 and 50 bytes with 30 and 50 on disk leave 70 + 0 = 70. The
        // saturating forms keep huge planned sizes from wrapping round to a small reservation.
        state.remaining = util::saturating_add(state.remaining, util::saturating_sub(file.size_bytes, on_disk));
    }
    return state;
}

}  // namespace

std::expected<void, FetchError> check_source_plan(const protocol::ModelSourcePlan& plan,
                                                  const std::optional<std::string>& revision) {
    if (!revision) return std::unexpected(invalid("a per-file source plan requires an exact model revision"));
    if (plan.files.empty()) return std::unexpected(invalid("source plan contains no files"));
    // The revision becomes a folder name in the staging and snapshot paths. Hex digits alone leave
    // no room for a slash or a dot, so it stays a single path component.
    if ((revision->size() != 40 && revision->size() != 64) || !all_hex(*revision)) {
        return std::unexpected(invalid("source plan revision must be a 40- or 64-character hexadecimal value"));
    }
    // Holds views into the plan's own strings, which stay in place because the plan is const here
    // and outlives the set.
    std::set<std::string_view> seen;
    for (const protocol::ModelSourcePlanFile& file : plan.files) {
        // Comes before the other checks on the file because rel_path is later joined to the
        // staging and snapshot folders.
        if (auto checked = cache::check_relative_path(file.rel_path, kPlanFilePathLabel); !checked) {
            return std::unexpected(invalid(std::move(checked.error())));
        }
        // Compares the exact text. Two entries with one path would have two fetches writing the
        // same staged file at the same time.
        if (!seen.insert(file.rel_path).second) {
            return std::unexpected(invalid(fmt::format("source plan repeats file {}", file.rel_path)));
        }
        if (file.sources.empty()) {
            return std::unexpected(invalid(fmt::format("source plan file {} has no sources", file.rel_path)));
        }
        if (auto problem = source_text_problem(file.sources)) {
            return std::unexpected(invalid(fmt::format("source plan file {}: {}", file.rel_path, *problem)));
        }
        if (!valid_digest(file.integrity)) {
            return std::unexpected(invalid(fmt::format("source plan file {} has an invalid {} digest", file.rel_path,
                                                       algorithm_name(file.integrity))));
        }
    }
    return {};
}

namespace {

std::optional<std::uint64_t> present_size(const std::optional<cache::Repository>& repository,
                                          std::string_view revision, std::string_view rel_path) {
    if (!repository) return std::nullopt;
    const auto status = repository->status_beneath(fmt::format("snapshots/{}/{}", revision, rel_path));
    // A folder or other non-regular entry counts as absent, so the file is fetched again.
    if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(status->st_size);
}

// The worker's own repository at `repo_dir`; none when the name is free or
// holds anything else (another user's folder, a link): nothing of it is present.
std::optional<cache::Repository> own_repository(const fs::path& repo_dir) {
    auto opened = cache::Repository::open_dir(repo_dir);
    // An error on opening and a free name are treated alike: nothing is present and the files are
    // fetched, rather than the caller failing.
    if (!opened || !*opened) return std::nullopt;
    return std::move(**opened);
}

}  // namespace

// Opens the repository anew on each call; for a whole list, missing_planned_files opens it once.
std::optional<std::uint64_t> planned_file_present_size(const fs::path& repo_dir, std::string_view revision,
                                                       std::string_view rel_path) {
    return present_size(own_repository(repo_dir), revision, rel_path);
}

namespace {

std::vector<protocol::ModelSourcePlanFile> missing_from(const std::vector<protocol::ModelSourcePlanFile>& files,
                                                        const std::optional<cache::Repository>& repository,
                                                        std::string_view revision) {
    std::vector<protocol::ModelSourcePlanFile> missing;
    for (const protocol::ModelSourcePlanFile& file : files) {
        // Compares an optional with a number: an empty optional differs from any size, so an
        // absent file planned with 0 bytes is still missing, while a present empty one is not.
        // Size alone decides here; the digest is not read.
        if (present_size(repository, revision, file.rel_path) != file.size_bytes) missing.push_back(file);
    }
    return missing;
}

// The same of the repository `name` in the hub `area` holds, opened from the
// held hub's descriptor, never through the cache's path.
std::vector<protocol::ModelSourcePlanFile> missing_in_held_hub(const std::vector<protocol::ModelSourcePlanFile>& files,
                                                               const cache::StagingArea& area, std::string_view name,
                                                               std::string_view revision) {
    std::optional<cache::Repository> repository;
    // If the repository cannot be opened it stays empty, and missing_from then returns the full
    // plan.
    if (auto opened = cache::Repository::open(area.hub_fd(), name, area.hub_path()); opened && *opened) {
        repository = std::move(**opened);
    }
    return missing_from(files, repository, revision);
}

}  // namespace

std::vector<protocol::ModelSourcePlanFile> missing_planned_files(const std::vector<protocol::ModelSourcePlanFile>& files,
                                                                 const fs::path& repo_dir, std::string_view revision) {
    return missing_from(files, own_repository(repo_dir), revision);
}

fs::path plan_staging_dir(const fs::path& hub_dir, std::string_view repo_id, std::string_view revision) {
    // Builds the name without touching the disk. The last two components must stay in step with
    // `relative` in open_plan_staging, or callers would look in a folder the fetches do not use.
    return hub_dir / std::string(cache::kStagingAreaName) / cache::repo_dir_name(repo_id) / std::string(revision);
}

asio::awaitable<std::expected<std::string, FetchError>> execute_source_plan(SourcePlanRequest request) {
    if (auto checked = check_source_plan(request.plan, request.revision); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    // check_source_plan has refused an absent revision, so the optional holds a value here.
    const std::string revision = *request.revision;
    const router::ModuleContext& context = *request.context;
    asio::thread_pool& blocking = context.blocking.get();

    auto held = co_await util::run_blocking(blocking, [&request] { return plan_area(request.area, request.hub_dir); });
    if (!held) co_return std::unexpected(io_error(fmt::format("create per-file staging directory: {}", held.error())));
    const std::shared_ptr<const cache::StagingArea> area = std::move(*held);

    const std::vector<protocol::ModelSourcePlanFile> missing = co_await util::run_blocking(blocking, [&request, &area,
                                                                                                     &revision] {
        // From repo_dir only the last component is used; the hub it is looked up in is the one the
        // area holds. An empty result does not end the execution: fetch_all returns at once and
        // publishing still runs, with no files.
        return missing_in_held_hub(request.plan.files, *area, request.repo_dir.filename().native(), revision);
    });

    std::shared_ptr<HttpClient> client;
    try {
        // Built before the plan's staging folder is opened, so a client that cannot be set up ends
        // the execution first. Its exception becomes a Client failure, category 8.
        client = std::make_shared<HttpClient>(request.client_settings);
    } catch (const std::exception& failure) {
        co_return std::unexpected(FetchError{FetchError::Kind::Client, failure.what(), {}, {}});
    }

    auto staging = co_await util::run_blocking(blocking, [&request, &area, &revision] {
        return open_plan_staging(area, request.repo_id, revision);
    });
    if (!staging) co_return std::unexpected(io_error(fmt::format("create per-file staging directory: {}", staging.error())));

    auto fetch_context = std::make_shared<FetchContext>();
    // Has to be set before inspect_staged, which looks up the partial files through this context.
    fetch_context->staging = staging->folder;
    const StagedState staged = co_await util::run_blocking(blocking, [&missing, &fetch_context] {
        return inspect_staged(missing, *fetch_context);
    });
    // Measured on the held hub, through its descriptor; named as configured.
    auto reservation = cache::DiskReservation::reserve(cache::copy_detail::held_path(area->hub_fd()), staged.remaining);
    // The reservation is a local of this coroutine, so it lasts through fetching and publishing
    // and ends on return.
    if (!reservation) {
        cache::DiskReservationError error = std::move(reservation.error());
        error.path = request.hub_dir;
        co_return std::unexpected(io_error(error.display()));
    }

    fetch_context->hf_repo = request.repo_id;
    // Origin and revision are taken as a pair or not at all, so the fetches do not see an origin
    // without the snapshot it refers to.
    if (request.origin && request.origin_revision) {
        fetch_context->origin = request.origin;
        fetch_context->origin_revision = request.origin_revision;
    }
    fetch_context->hf_token = request.hf_token;
    // Given the bytes found on disk per file, in the order of `missing`, so the activity knows
    // what earlier attempts left.
    fetch_context->activity = StagingActivity::plan_mode(
        StagingActivity::settings_for(context, request.repo_id, request.operation_id, request.stage), staged.files);
    fetch_context->limiter = request.limiter;
    fetch_context->peer_grants = plan_peer_grants(missing, request.repo_id, revision);
    fetch_context->module_context = request.context;
    fetch_context->extra_sources = request.extra_sources;
    fetch_context->http_client = std::move(client);
    fetch_context->connection_budget = request.connection_budget;
    // A borrowed pointer: the pool must outlive the fetches that share this context.
    fetch_context->blocking = &blocking;
    fetch_context->verified = request.verified;

    // From here the tasks share the context as const, so a new field has to be filled above this
    // line.
    auto fetched = co_await fetch_all(fetch_context, missing);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    std::string dominant = dominant_source(*fetched);

    std::vector<cache::PublishedFile> published;
    published.reserve(missing.size());
    // Lists just the files fetched now, with their planned sizes; files already in the snapshot
    // are not handed over again.
    for (const protocol::ModelSourcePlanFile& file : missing) published.push_back({file.rel_path, file.size_bytes});
    std::string record = cache::lock_record_json(request.repo_id, revision, context.node_id, dominant);
    auto done = co_await cache::publish_planned_model(std::move(published), staging->area, staging->relative,
                                                      request.repo_dir, revision, std::move(record), blocking);
    if (!done) co_return std::unexpected(io_error(std::move(done.error())));
    co_return dominant;
}

// The switch names its kinds without a default, so a compiler warning can point out a newly added
// kind that has no category yet.
std::optional<router::FailureCategory> plan_failure_category(const FetchError& error) {
    switch (error.kind) {
        case FetchError::Kind::Io:
            return 10;
        case FetchError::Kind::Client:
        case FetchError::Kind::Transfer:
        case FetchError::Kind::Integrity:
            return 8;
        case FetchError::Kind::Origin:
            return error.origin ? error.origin->category() : std::nullopt;
        case FetchError::Kind::NoOrigin:
            return 9;
        case FetchError::Kind::Grant:
            return 11;
        case FetchError::Kind::HashTask:
            // Zero is a real category here, not the absence of one; callers must test the
            // optional, not the number.
            return 0;
        case FetchError::Kind::AllSourcesFailed: {
            std::optional<router::FailureCategory> shared;
            for (const FetchAttempt& attempt : error.attempts) {
                if (!attempt.category) continue;
                // Attempts without a category are passed over. Categories 10, none, 10 give 10; 9
                // and 11 disagree and give 8; if no attempt has one, the fallback below is 8 as
                // well.
                if (shared && *shared != *attempt.category) return 8;
                shared = attempt.category;
            }
            return shared.value_or(8);
        }
        case FetchError::Kind::Invalid:
        case FetchError::Kind::Admission:
        case FetchError::Kind::Cancelled:
            break;
    }
    return std::nullopt;
}

router::CommandError plan_failure(std::string_view repo_id, const FetchError& error) {
    std::string text = fmt::format("Model \"{}\" immutable source plan failed: {}", repo_id, error.display());
    const auto category = plan_failure_category(error);
    // Tests whether a category is present, so the 0 of HashTask still yields a categorized error.
    return category ? router::CommandError::categorized(std::move(text), *category)
                    : router::CommandError::message(std::move(text));
}

}  // namespace tamber_worker::transfer
